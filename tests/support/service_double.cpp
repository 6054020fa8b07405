// The service double's controller: JSON lines over the peer's pipes.
#include "service_double.h"

#include <stdexcept>

#include "build_paths.h"
#include "proxy_double.h"
#include "test_pki.h"

namespace test_support {

namespace {

// The PKI files are written into the folder before the peer starts, because this runs in the
// peer's initializer; the double gets the server certificate and key paths.
std::vector<std::string> double_arguments(const std::string& folder) {
  const PkiFiles files = write_pki_files(folder);
  return {files.server_cert, files.server_key};
}

// The double's byte strings: code points 0 to 255 are the bytes.
std::string latin1_bytes(const std::string& utf8) {
  // Only ASCII and two-byte sequences are read, which covers code points 0 to 255. A lead byte
  // with nothing after it is dropped.
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (i + 1 < utf8.size()) {
      // The lead byte gives its low 5 bits and the next byte its low 6. For "é", C3 A9 gives (0x03
      // << 6) | 0x29 = 0xE9.
      out.push_back(
          static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f)));
    }
  }
  return out;
}

}  // namespace

ServiceDouble::ServiceDouble(const std::string& folder)
    : peer_(std::string(build_paths::kServiceDoubleDir) + "/service_double.py",
            double_arguments(folder), folder) {
  // The ports are asked for once and kept; at() throws if the answer lacks "ports", "http" or
  // "https", so construction fails.
  const nlohmann::json ports = command({{"op", "ports"}}).at("ports");
  http_port_ = ports.at("http").get<std::uint16_t>();
  https_port_ = ports.at("https").get<std::uint16_t>();
}

nlohmann::json ServiceDouble::command(const nlohmann::json& command,
                                      std::chrono::steady_clock::duration patience) {
  // Any answer holding an "error" key is turned into an exception carrying both the command and
  // the answer. Callers therefore only ever see answers that succeeded.
  nlohmann::json answer = peer_.request(command, patience);
  if (answer.contains("error")) {
    throw std::runtime_error("the service double refused " + command.dump() + ": " + answer.dump());
  }
  return answer;
}

// Each pair becomes a two-element array, so order and repeated names survive. An object would
// merge repeated names.
nlohmann::json ServiceDouble::header_lines(
    std::initializer_list<std::pair<std::string, std::string>> lines) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : lines) {
    out.push_back(nlohmann::json::array({name, value}));
  }
  return out;
}

void ServiceDouble::script(const std::string& method, const std::string& path,
                           const nlohmann::json& answer) {
  command({{"op", "script"}, {"method", method}, {"path", path}, {"answer", answer}});
}

void ServiceDouble::release(const std::string& hold) {
  command({{"op", "release"}, {"hold", hold}});
}

// The text fields come back as JSON strings and are turned back into raw bytes; the body comes as
// hex and is decoded with unhex.
std::vector<ServiceDouble::Request> ServiceDouble::requests() {
  std::vector<Request> out;
  const nlohmann::json answer = command({{"op", "requests"}});
  for (const nlohmann::json& record : answer.at("requests")) {
    Request request;
    request.connection = record.at("connection").get<std::size_t>();
    request.method = latin1_bytes(record.at("method").get<std::string>());
    request.target = latin1_bytes(record.at("target").get<std::string>());
    request.version = latin1_bytes(record.at("version").get<std::string>());
    for (const nlohmann::json& line : record.at("header_lines")) {
      request.header_lines.push_back(latin1_bytes(line.get<std::string>()));
    }
    request.body = unhex(record.at("body_hex").get<std::string>());
    out.push_back(std::move(request));
  }
  return out;
}

std::vector<ServiceDouble::Connection> ServiceDouble::connections() {
  std::vector<Connection> out;
  const nlohmann::json answer = command({{"op", "connections"}});
  for (const nlohmann::json& record : answer.at("connections")) {
    // The braces fill listener, requests and client_closed in the order the struct declares them.
    out.push_back({record.at("listener").get<std::string>(),
                   record.at("requests").get<std::size_t>(),
                   record.at("client_closed").get<bool>()});
  }
  return out;
}

// The double waits kPatience itself, while the reply is read for kPatience plus a margin. A
// timeout thus comes back as "ok": false rather than as a read that throws.
bool ServiceDouble::wait_requests(std::size_t count) {
  return command({{"op", "wait"}, {"requests", count}, {"timeout", kPatience.count()}},
                 kPatience + kPeerAnswerMargin)
      .at("ok")
      .get<bool>();
}

// The same wait as wait_requests, but on the end of one connection, picked by its index in
// connections().
bool ServiceDouble::wait_closed(std::size_t index) {
  return command({{"op", "wait"}, {"closed", index}, {"timeout", kPatience.count()}},
                 kPatience + kPeerAnswerMargin)
      .at("ok")
      .get<bool>();
}

}  // namespace test_support
