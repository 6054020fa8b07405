// The real proxy programs: their configuration files, command lines and readiness.
#include "proxy_peers.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_pki.h"

namespace test_support {

namespace {

// Closing before the check makes a failure to flush on close show up in the stream's state, so a
// short write throws here instead of leaving a partial file behind. An existing file is truncated.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// The config's LogFile line and Tinyproxy::log() both take the path from here, so they always name
// the same file.
std::string tinyproxy_log(const std::string& folder) {
  return folder + "/tinyproxy.log";
}

// User and password are written into the BasicAuth line exactly as given, separated by one space.
PeerCommand tinyproxy_command(const std::string& folder, std::uint16_t port,
                              const std::optional<ProxyCredentials>& basic_auth) {
  // For port 8080 the text starts "Port 8080\n"; LogLevel Connect is the level at which tinyproxy
  // logs each CONNECT request line that log() is read for.
  std::string config = "Port " + std::to_string(port) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Allow 127.0.0.1\n"
                       "LogFile \"" +
                       tinyproxy_log(folder) +
                       "\"\n"
                       "LogLevel Connect\n";
  if (basic_auth) {
    config += "BasicAuth " + basic_auth->user + " " + basic_auth->password + "\n";
  }
  // The config is written while the command is being built. Since this runs as the ProxyProgram
  // base argument, the file exists before the process is started.
  const std::string config_path = folder + "/tinyproxy.conf";
  write_text(config_path, config);
  // The fields are the program's path, "tinyproxy", the arguments and the folder as working
  // directory; -d keeps tinyproxy in the foreground.
  return {"/usr/bin/tinyproxy", "tinyproxy", {"-d", "-c", config_path}, folder};
}

PeerCommand microsocks_command(const std::string& folder, std::uint16_t port,
                               const std::optional<ProxyCredentials>& credentials) {
  // microsocks needs no configuration file; everything goes on its command line.
  PeerCommand command{
      "/usr/bin/microsocks", "microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port)}, folder};
  // The credentials add four arguments, so an authenticated run ends in "-u USER -P PASS".
  if (credentials) {
    command.arguments.insert(command.arguments.end(),
                             {"-u", credentials->user, "-P", credentials->password});
  }
  return command;
}

PeerCommand danted_command(const std::string& folder, std::uint16_t port) {
  const std::string config_path = folder + "/danted.conf";
  write_text(config_path, "logoutput: " + folder + "/danted.log\n" +
                              "internal: 127.0.0.1 port = " + std::to_string(port) +
                              "\n"
                              "external: 127.0.0.1\n"
                              "socksmethod: none\n"
                              "clientmethod: none\n"
                              "client pass {\n"
                              "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                              "}\n"
                              "socks pass {\n"
                              "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                              "}\n");
  // The second field is "dante-server" rather than the binary's name; the pid file goes into the
  // test's folder.
  return {"/usr/sbin/danted",
          "dante-server",
          {"-f", config_path, "-p", folder + "/danted.pid"},
          folder};
}

// The PKI files are written into the folder as a side effect, and the relay gets the certificate
// path, the key path and the upstream port as its three positional arguments.
std::vector<std::string> relay_arguments(const std::string& folder, std::uint16_t upstream_port) {
  const PkiFiles files = write_pki_files(folder);
  return {files.server_cert, files.server_key, std::to_string(upstream_port)};
}

}  // namespace

// port_ is declared before process_, so it is set first. The process is started in the
// initializer, and the constructor then blocks until the port accepts connections, so a built
// object is ready to use.
ProxyProgram::ProxyProgram(std::uint16_t port, const PeerCommand& command)
    : port_(port), process_(command) {
  wait_until_accepting(process_, port_);
}

// The public constructor picks one free port and passes it on, so the same number goes into the
// config and into the readiness wait.
Tinyproxy::Tinyproxy(const std::string& folder, std::optional<ProxyCredentials> basic_auth)
    : Tinyproxy(folder, basic_auth, free_loopback_port()) {}

// tinyproxy_command runs as the base's argument, writing the config before the process starts;
// log_path_ is set only after the base has waited for readiness.
Tinyproxy::Tinyproxy(const std::string& folder, const std::optional<ProxyCredentials>& basic_auth,
                     std::uint16_t port)
    : ProxyProgram(port, tinyproxy_command(folder, port, basic_auth)),
      log_path_(tinyproxy_log(folder)) {}

// Reads the whole file again on every call. If the file does not exist yet, the stream fails and
// the result is an empty string.
std::string Tinyproxy::log() const {
  std::ifstream in(log_path_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Microsocks::Microsocks(const std::string& folder, std::optional<ProxyCredentials> credentials)
    : Microsocks(folder, credentials, free_loopback_port()) {}

Microsocks::Microsocks(const std::string& folder,
                       const std::optional<ProxyCredentials>& credentials, std::uint16_t port)
    : ProxyProgram(port, microsocks_command(folder, port, credentials)) {}

Danted::Danted(const std::string& folder) : Danted(folder, free_loopback_port()) {}

Danted::Danted(const std::string& folder, std::uint16_t port)
    : ProxyProgram(port, danted_command(folder, port)) {}

// The relay takes no port of its own here; its port is whatever the peer reports.
TlsRelay::TlsRelay(const std::string& folder, std::uint16_t upstream_port)
    : peer_("tls_relay.py", relay_arguments(folder, upstream_port), folder) {}

}  // namespace test_support
