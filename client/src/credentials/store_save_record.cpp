// Reading auth_store_save's request record, apart from the token-store commands, so that the
// reader builds on its own (the command arguments' fuzz target compiles just it).
#include <array>
#include <utility>

#include "credentials/token_store_commands.h"

namespace client::credentials {

common::Expected<StoreSave, common::JsonError> read_store_save(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"authEpoch"}, {"token"}}};
  auto record = common::JsonRecord::open(v, kFields, common::JsonArrayForm::refused);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  StoreSave request;
  auto epoch = record->integer<std::uint32_t>("authEpoch");
  if (!epoch) {
    return common::fail(std::move(epoch.error()));
  }
  auto token = record->string("token");
  if (!token) {
    return common::fail(std::move(token.error()));
  }
  request.auth_epoch = *epoch;
  request.token = std::move(*token);
  return request;
}

}  // namespace client::credentials
