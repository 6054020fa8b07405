// Fuzz target for the sign-in service's session answer, read into the identity it vouches for.
// An identity the reader gives keeps every rule the installed session and the page rely on:
// the subject is the prefix and the user's id, the display name is non-empty well-formed text
// of at most 256 UTF-16 units, an address is one the strict rule accepts, and the page's form of
// it writes as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/auth/auth_install.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text_units.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto identity = client::auth::parse_session_identity(body);
  if (!identity) {
    check(identity.error() == client::auth::kAuthInvalidResponse);
    return 0;
  }
  // Only an answer the service-answer reader takes can vouch for anyone.
  const auto answer = common::parse_json(body, common::JsonMode::service_answer);
  check(answer.has_value());
  const common::JsonValue* user = answer->find("user");
  check(user != nullptr);
  const std::string* user_id = user->find_string("id");
  check(user_id != nullptr && !user_id->empty());
  check(identity->subject == std::string(client::auth::kSubjectPrefix) + *user_id);

  check(common::is_valid_utf8(identity->display_name));
  const std::size_t units = common::utf16_len(identity->display_name);
  check(units >= 1 && units <= 256);
  if (identity->email) {
    check(client::auth::is_valid_email(*identity->email));
    const std::string* written = user->find_string("email");
    check(written != nullptr && *written == *identity->email);
  } else {
    check(user->find("email") == nullptr);
  }
  check(common::write_json(client::auth::auth_identity_json(*identity)).has_value());
  return 0;
}
