// ApiError: the service API's codes. The page takes exactly these texts as service API errors and
// any other text as "api_transport_unavailable", so they are part of the command interface.
#pragma once

#include "common/error.h"

namespace client::api {

// In their fixed order: the position is the code's number.
inline constexpr common::Code kApiRequestRejected{"api_request_rejected"};
inline constexpr common::Code kApiNotAuthenticated{"api_not_authenticated"};
inline constexpr common::Code kApiStaleOperation{"api_stale_operation"};
inline constexpr common::Code kApiCancelled{"api_cancelled"};
inline constexpr common::Code kApiTimeout{"api_timeout"};
inline constexpr common::Code kApiTransportUnavailable{"api_transport_unavailable"};
inline constexpr common::Code kApiInvalidResponse{"api_invalid_response"};
inline constexpr common::Code kApiResponseTooLarge{"api_response_too_large"};
inline constexpr common::Code kApiPermissionDenied{"api_permission_denied"};
inline constexpr common::Code kApiNotFound{"api_not_found"};
inline constexpr common::Code kApiRequestFailed{"api_request_failed"};
inline constexpr common::Code kApiDirectContextUnavailable{"api_direct_context_unavailable"};
inline constexpr common::Code kApiDirectContextNotConfigured{"api_direct_context_not_configured"};
inline constexpr common::Code kApiDirectContextScopeMismatch{"api_direct_context_scope_mismatch"};
inline constexpr common::Code kApiDirectCleanupUnconfirmed{"api_direct_cleanup_unconfirmed"};
inline constexpr common::Code kApiDirectDailyQuota{"api_direct_daily_quota"};
inline constexpr common::Code kApiDirectStartRateLimit{"api_direct_start_rate_limit"};
inline constexpr common::Code kApiDirectIdentityConcurrency{"api_direct_identity_concurrency"};
inline constexpr common::Code kApiCharacterConfigConflict{"api_character_config_conflict"};

}  // namespace client::api
