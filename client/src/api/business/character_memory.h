// The body rules of a character's memory-debug routes: the memory query, the import of past
// messages and the wipe.
#pragma once

#include "common/json_reader.h"

namespace client::api {

// Exactly schemaVersion 1, requestId (a canonical version-4 UUID) and text (no U+0000,
// non-blank, at most 2000 UTF-16 units once trimmed); written back in at most 8192 bytes.
bool validate_memory_query_body(const common::JsonValue& body);

// Required messages, optional session_time; written back in at most 48000 bytes (tested before
// any member); session_time a time stamp; messages 1 to 100 of {role, content, and optionally
// sent_at, received_at, completed_at}, where a user's message carries no completed_at.
bool validate_memory_import_body(const common::JsonValue& body);

// Exactly schemaVersion 1, confirm "clear-current-character", requestId (a canonical version-4
// UUID) and expectedEpoch (an integer 0 to 2147483646).
bool validate_memory_wipe_body(const common::JsonValue& body);

}  // namespace client::api
