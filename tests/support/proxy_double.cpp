// The scripted proxy double's controller: JSON lines over the peer's pipes.
#include "proxy_double.h"

#include <stdexcept>

#include "test_pki.h"

namespace test_support {

namespace {

// Without a folder the double runs plain TCP; with one, fresh PKI files are written there and
// their server certificate and key are passed after --tls.
std::vector<std::string> double_arguments(const std::optional<std::string>& tls_files_folder) {
  if (!tls_files_folder) {
    return {};
  }
  const PkiFiles files = write_pki_files(*tls_files_folder);
  return {"--tls", files.server_cert, files.server_key};
}

}  // namespace

std::string unhex(std::string_view text) {
  std::string out;
  // Reads two hex digits per byte: "4a0a" gives "J\n"; a lone last digit is dropped, and a pair
  // that is not hex makes stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // High nibble first, in lower case: the bytes 0x01 0xff give "01ff", which unhex turns back
    // into the same bytes.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

ProxyDouble::ProxyDouble(const std::string& working_directory,
                         std::optional<std::string> tls_files_folder)
    : peer_("proxy_double.py", double_arguments(tls_files_folder), working_directory) {}

void ProxyDouble::script(const nlohmann::json& script) {
  const nlohmann::json answer = peer_.request({{"op", "script"}, {"script", script}});
  // An answer without ok counts as a refusal.
  if (answer.value("ok", false) != true) {
    throw std::runtime_error("the proxy double refused a script: " + answer.dump());
  }
}

std::vector<ProxyDouble::Connection> ProxyDouble::connections() {
  const nlohmann::json answer = peer_.request({{"op", "connections"}});
  std::vector<Connection> out;
  for (const nlohmann::json& record : answer.at("connections")) {
    Connection connection;
    connection.received = unhex(record.at("received").get<std::string>());
    // A target or sni that is not a string, such as null, leaves that member of the connection as
    // it was default-constructed; the other fields must be present.
    if (record.at("target").is_string()) {
      connection.target = record.at("target").get<std::string>();
    }
    if (record.at("sni").is_string()) {
      connection.sni = record.at("sni").get<std::string>();
    }
    connection.tls_failed = record.at("tls_failed").get<bool>();
    connection.client_closed = record.at("client_closed").get<bool>();
    out.push_back(std::move(connection));
  }
  return out;
}

bool ProxyDouble::wait(std::size_t index, std::size_t bytes, bool closed) {
  // The double is given kPatience in seconds (20) to wait on its own, while its answer is read for
  // 30 s, so a miss arrives as ok false rather than as a read timeout.
  const nlohmann::json answer = peer_.request({{"op", "wait"},
                                               {"index", index},
                                               {"received", bytes},
                                               {"closed", closed},
                                               {"timeout", kPatience.count()}},
                                              kPatience + kPeerAnswerMargin);
  return answer.at("ok").get<bool>();
}

}  // namespace test_support
