// A byte-level reader for the control grammar. It is not a JSON parser: it accepts a fixed subset
// (ASCII strings of at most 64 characters with four escapes, plain decimal 32-bit integers) and
// refuses everything else, which a general parser would let through.
#include "protocol/control_request.h"

#include <array>
#include <bitset>

#include "common/hex_digit.h"
#include "protocol/ani2_frame.h"

namespace morvek {
namespace {

// Parses a control payload into a ControlRequest in one pass with Reader: an opening brace, then
// key, colon and value pairs separated by commas, a closing brace, and only whitespace after it.
// Each key's index in kControlKeys is both its bit in the seen set and its slot in integers. The
// first three keys take strings and the rest take integers. Once the object is read, the op
// decides the exact set of keys that must have appeared, and create and configure add rules for
// the values. Any deviation returns nullopt.
enum KeyIndex : int {
  kKeyOp = 0,
  kKeyProfileId,
  kKeyBindingId,
  kKeyBodySteps,
  kKeyFaceSteps,
  kKeyBodyStyle,
  kKeyFaceStyle,
  kKeySeed,
  kKeyCount,
};

// The order must match KeyIndex; is_string_key relies on the three string keys coming first.
constexpr std::array<std::string_view, kKeyCount> kControlKeys = {
    "op", "profileId", "bindingId", "bodySteps", "faceSteps", "bodyStyle", "faceStyle", "seed",
};

bool is_string_key(int key) {
  return key <= kKeyBindingId;
}

bool is_digit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// Characters that make up a number's text; every one of them must turn out to be a digit.
bool is_number_char(std::uint8_t c) {
  // Scanning this wider set means that text such as 1.5 or 1e3 is consumed as one token and then
  // refused by read_integer. Scanning digits alone would stop at the dot and leave the rest for
  // the caller.
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }

  void skip_whitespace() {
    while (pos_ < bytes_.size() && (bytes_[pos_] == ' ' || bytes_[pos_] == '\t' ||
                                    bytes_[pos_] == '\n' || bytes_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // c is consumed only on a match, so a failed take leaves the position unchanged for the next
  // alternative.
  bool take(char c) {
    if (pos_ < bytes_.size() && bytes_[pos_] == static_cast<std::uint8_t>(c)) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool read_string(std::string& out) {
    out.clear();
    if (!take('"')) {
      return false;
    }
    while (pos_ < bytes_.size()) {
      const std::uint8_t c = bytes_[pos_++];
      if (c == '"') {
        return true;
      }
      char decoded = 0;
      if (c == '\\') {
        if (pos_ >= bytes_.size()) {
          return false;
        }
        const std::uint8_t escape = bytes_[pos_++];
        if (escape == '"' || escape == '/' || escape == '\\') {
          decoded = static_cast<char>(escape);
        } else if (escape == 'u') {
          if (bytes_.size() - pos_ < 4) {
            return false;
          }
          int value = 0;
          for (int i = 0; i < 4; ++i) {
            const int digit = common::hex_digit_value(bytes_[pos_++]);
            if (digit < 0) {
              return false;
            }
            value = value * 16 + digit;
          }
          if (value < 0x20 || value > 0x7E) {
            return false;
          }
          decoded = static_cast<char>(value);
        } else {
          return false;
        }
      } else if (c < 0x20 || c > 0x7E) {
        return false;
      } else {
        decoded = static_cast<char>(c);
      }
      // The limit is checked before each append, so a string of exactly kMaxControlStringLength
      // characters passes and one more character fails.
      if (out.size() == kMaxControlStringLength) {
        return false;
      }
      out.push_back(decoded);
    }
    return false;  // end of payload before the closing quote
  }

  bool read_integer(std::int32_t& out) {
    const bool negative = take('-');
    if (pos_ >= bytes_.size() || !is_digit(bytes_[pos_])) {
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < bytes_.size() && is_number_char(bytes_[pos_])) {
      ++pos_;
    }
    const std::size_t length = pos_ - start;
    std::int64_t magnitude = 0;
    for (std::size_t i = start; i < pos_; ++i) {
      if (!is_digit(bytes_[i])) {
        return false;  // a fraction, an exponent or a second sign
      }
      // Once the magnitude passes 2^31, further digits are not added, so a long run of digits
      // cannot overflow int64 and is still refused by the range check below. Example: -2147483648
      // is accepted, while 2147483648 exceeds 2147483647 and is refused.
      if (magnitude <= 2147483648LL) {
        magnitude = magnitude * 10 + (bytes_[i] - '0');
      }
    }
    if (bytes_[start] == '0' && length > 1) {
      return false;  // leading zero
    }
    if (negative && magnitude == 0) {
      return false;  // "-0"
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < -2147483648LL || value > 2147483647LL) {
      return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view control_op_name(ControlOp op) {
  switch (op) {
    case ControlOp::kPing:
      return "ping";
    case ControlOp::kCreate:
      return "create";
    case ControlOp::kConfigure:
      return "configure";
    case ControlOp::kReset:
      return "reset";
    case ControlOp::kClose:
      return "close";
  }
  // Reached only for a value outside the enum, which then reads as ping.
  return "ping";
}

int match_control_key(std::string_view key) {
  for (std::size_t i = 0; i < kControlKeys.size(); ++i) {
    if (kControlKeys[i] == key) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Accepts only the lowercase 8-4-4-4-12 UUID text with version digit 4 at index 14 and variant
// digit 8, 9, a or b at index 19.
bool is_canonical_binding_id(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::optional<ControlRequest> parse_control_request(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxTextPayloadLength) {
    return std::nullopt;
  }
  Reader reader(payload);
  std::bitset<kKeyCount> seen;
  std::string op_text;
  ControlRequest request;
  std::array<std::int32_t, kKeyCount> integers{};

  reader.skip_whitespace();
  if (!reader.take('{')) {
    return std::nullopt;
  }
  reader.skip_whitespace();
  // An empty object skips the loop and then fails the op check below.
  if (!reader.take('}')) {
    std::string text;
    for (;;) {
      if (!reader.read_string(text)) {
        return std::nullopt;
      }
      const int key = match_control_key(text);
      // A repeated key fails here rather than overwriting the earlier value.
      if (key < 0 || seen.test(static_cast<std::size_t>(key))) {
        return std::nullopt;
      }
      seen.set(static_cast<std::size_t>(key));
      reader.skip_whitespace();
      if (!reader.take(':')) {
        return std::nullopt;
      }
      reader.skip_whitespace();
      if (is_string_key(key)) {
        // The op text goes to a local because it is mapped to a ControlOp only after every key has
        // been read.
        std::string& target = key == kKeyOp          ? op_text
                              : key == kKeyProfileId ? request.profile_id
                                                     : request.binding_id;
        if (!reader.read_string(target)) {
          return std::nullopt;
        }
      } else if (!reader.read_integer(integers[static_cast<std::size_t>(key)])) {
        return std::nullopt;
      }
      reader.skip_whitespace();
      // A trailing comma fails, because read_string then sees the closing brace instead of a
      // quote.
      if (reader.take(',')) {
        reader.skip_whitespace();
        continue;
      }
      if (reader.take('}')) {
        break;
      }
      return std::nullopt;
    }
  }
  reader.skip_whitespace();
  if (!reader.at_end() || !seen.test(kKeyOp)) {
    return std::nullopt;
  }

  const std::bitset<kKeyCount> only_op = std::bitset<kKeyCount>().set(kKeyOp);
  if (op_text == "ping" || op_text == "reset" || op_text == "close") {
    // These ops take no other key, so seen must hold exactly the op bit.
    if (seen != only_op) {
      return std::nullopt;
    }
    request.op = op_text == "ping"    ? ControlOp::kPing
                 : op_text == "reset" ? ControlOp::kReset
                                      : ControlOp::kClose;
    return request;
  }
  if (op_text == "create") {
    // create needs exactly op, profileId and bindingId; an empty profileId is refused.
    const auto create_keys = std::bitset<kKeyCount>(only_op).set(kKeyProfileId).set(kKeyBindingId);
    if (seen != create_keys || request.profile_id.empty() ||
        !is_canonical_binding_id(request.binding_id)) {
      return std::nullopt;
    }
    request.op = ControlOp::kCreate;
    return request;
  }
  if (op_text == "configure") {
    const auto configure_keys = std::bitset<kKeyCount>(only_op)
                                    .set(kKeyBodySteps)
                                    .set(kKeyFaceSteps)
                                    .set(kKeyBodyStyle)
                                    .set(kKeyFaceStyle)
                                    .set(kKeySeed);
    GenerationSettings settings;
    settings.body_steps = integers[kKeyBodySteps];
    settings.face_steps = integers[kKeyFaceSteps];
    settings.body_style = integers[kKeyBodyStyle];
    settings.face_style = integers[kKeyFaceStyle];
    settings.seed = integers[kKeySeed];
    // Both step counts must be exactly 4, the body style must be 0 to 82, the face style 0 to 96,
    // and seed may be any 32-bit integer. A missing key would leave 0 in its slot, but the key-set
    // comparison refuses that case first.
    if (seen != configure_keys || settings.body_steps != 4 || settings.face_steps != 4 ||
        settings.body_style < 0 || settings.body_style > 82 || settings.face_style < 0 ||
        settings.face_style > 96) {
      return std::nullopt;
    }
    request.op = ControlOp::kConfigure;
    request.settings = settings;
    return request;
  }
  // An op that matches none of the five names fails.
  return std::nullopt;
}

}  // namespace morvek
