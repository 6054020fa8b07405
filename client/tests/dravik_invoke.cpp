// dravik_invoke (test-only, never installed): runs one command as a named window and prints it.
//
// The call goes through the real permission check and dispatcher, as that window's page would.
//   dravik_invoke --window LABEL [--json TEXT | --bytes-file PATH | --bytes N] [--out PATH]
//                 [--updater-key TEXT --updater-origin URL --updater-install-dir PATH] COMMAND
//
// Without a payload option the call carries an empty argument object. --bytes N sends N bytes of
// a fixed pattern. The three updater options (all or none) register an updater plugin with that
// public-key text, service origin and install folder in place of the program's own. Output, one
// line: "resolved: JSON", "resolved bytes: N" (written to --out when given), "rejected: JSON"
// (the handler's failure) or "refused: TEXT" (the shell's own refusal). Exit code 0 when an
// answer came, 2 for bad usage, 3 when none came in time. When the command itself ends the
// client (an installed update), nothing is printed and the exit code is the one it asked for.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_thread.h"
#include "common/sanitizer_slowdown.h"
#include "common/stderr_line.h"
#include "context/app_context.h"
#include "dev_window/developer_window.h"
#include "lib/app.h"
#include "lib/run.h"
#include "lib/tls_provider.h"
#include "platform/shell/headless_shell.h"

namespace {

using platform::shell::Bytes;
using platform::shell::Reply;

// A hang guard only: one command, the worker's start and a fixture run among them, takes some 20 s
// on two loaded cores, and a sanitizer build runs several times slower.
constexpr std::chrono::seconds kAnswerLimit{60 * common::kSanitizerSlowdown};

int usage(std::string_view why) {
  common::write_stderr_line(std::string("dravik_invoke: ") + std::string(why));
  common::write_stderr_line(
      "usage: dravik_invoke --window LABEL [--json TEXT | --bytes-file PATH | --bytes N] "
      "[--out PATH] [--updater-key TEXT --updater-origin URL --updater-install-dir PATH] "
      "COMMAND");
  return 2;
}

struct Options {
  std::string window;
  std::string command;
  std::optional<std::string> json;
  std::optional<std::string> bytes_file;
  std::optional<std::size_t> bytes_count;
  std::optional<std::string> out;
  std::optional<std::string> updater_key;
  std::optional<std::string> updater_origin;
  std::optional<std::string> updater_install_dir;
};

std::optional<Options> parse(int argc, char** argv, std::string& why) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        why = std::string(a) + " needs a value";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (a == "--window") {
      auto v = value();
      if (!v)
        return std::nullopt;
      o.window = *v;
    } else if (a == "--json") {
      o.json = value();
      if (!o.json)
        return std::nullopt;
    } else if (a == "--bytes-file") {
      o.bytes_file = value();
      if (!o.bytes_file)
        return std::nullopt;
    } else if (a == "--bytes") {
      auto v = value();
      if (!v)
        return std::nullopt;
      try {
        o.bytes_count = std::stoul(*v);
      } catch (...) {
        why = "--bytes needs a count";
        return std::nullopt;
      }
    } else if (a == "--out") {
      o.out = value();
      if (!o.out)
        return std::nullopt;
    } else if (a == "--updater-key") {
      o.updater_key = value();
      if (!o.updater_key)
        return std::nullopt;
    } else if (a == "--updater-origin") {
      o.updater_origin = value();
      if (!o.updater_origin)
        return std::nullopt;
    } else if (a == "--updater-install-dir") {
      o.updater_install_dir = value();
      if (!o.updater_install_dir)
        return std::nullopt;
    } else if (a.starts_with("--")) {
      why = "unknown option " + std::string(a);
      return std::nullopt;
    } else if (o.command.empty()) {
      o.command = std::string(a);
    } else {
      why = "more than one command";
      return std::nullopt;
    }
  }
  if (o.window.empty() || o.command.empty()) {
    why = "--window and a command are required";
    return std::nullopt;
  }
  if ((o.json ? 1 : 0) + (o.bytes_file ? 1 : 0) + (o.bytes_count ? 1 : 0) > 1) {
    why = "at most one payload option";
    return std::nullopt;
  }
  const int updater_options =
      (o.updater_key ? 1 : 0) + (o.updater_origin ? 1 : 0) + (o.updater_install_dir ? 1 : 0);
  if (updater_options != 0 && updater_options != 3) {
    why = "the updater options go together";
    return std::nullopt;
  }
  return o;
}

std::optional<platform::shell::Payload> payload_of(const Options& o, std::string& why) {
  if (o.json) {
    auto v = common::parse_json(*o.json);
    if (!v) {
      why = "--json is not JSON: " + v.error().message;
      return std::nullopt;
    }
    return platform::shell::Payload(std::move(*v));
  }
  if (o.bytes_file) {
    std::ifstream in(*o.bytes_file, std::ios::binary);
    if (!in) {
      why = "cannot read " + *o.bytes_file;
      return std::nullopt;
    }
    Bytes body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::shell::Payload(std::move(body));
  }
  if (o.bytes_count) {
    Bytes body(*o.bytes_count);
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return platform::shell::Payload(std::move(body));
  }
  return platform::shell::Payload(common::JsonValue::object());
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto options = parse(argc, argv, why);
  if (!options) {
    return usage(why);
  }
  auto payload = payload_of(*options, why);
  if (!payload) {
    return usage(why);
  }
  if (!client::ensure_tls_provider()) {
    common::write_stderr_line("dravik_invoke: no TLS provider");
    return 1;
  }

  platform::shell::HeadlessOptions shell_options;
  shell_options.close_windows_after_setup = false;
  auto shell = std::make_unique<platform::shell::HeadlessShell>(std::move(shell_options));
  platform::shell::HeadlessShell* headless = shell.get();
  client::AppBuilder builder = client::client_builder();
  if (options->updater_key) {
    client::UpdaterPlugin updater;
    updater.pubkey = *options->updater_key;
    updater.origin = *options->updater_origin;
    updater.install_dir = [dir = *options->updater_install_dir] {
      return std::optional<std::string>(dir);
    };
    builder.plugin(std::move(updater));
  }
  auto app = std::move(builder).build(
      client::context::build_app_context(client::context::EmbeddedAssets{}), std::move(shell));
  if (!app) {
    common::write_stderr_line("dravik_invoke: " + app.error());
    return 1;
  }

  std::mutex mu;
  std::condition_variable answered;
  std::optional<Reply> reply;
  bool done = false;
  bool timed_out = false;

  platform::shell::Call call;
  call.window = options->window;
  call.command = options->command;
  call.payload = std::move(*payload);
  call.responder = platform::shell::Responder([&](Reply r) {
    {
      std::lock_guard lock(mu);
      reply = std::move(r);
    }
    answered.notify_all();
    headless->request_exit(0);
  });

  // "main" comes from the context; any other label gets a window of its own, as the developer
  // window would be opened, so that the call comes from a window that exists.
  headless->post([headless, label = options->window] {
    if (!headless->has_window(label)) {
      platform::shell::WindowConfig w = client::developer_window_config();
      w.label = label;
      (void)headless->create_window(w);
    }
  });
  headless->call_from_window(std::move(call));

  common::NamedThread watchdog("invoke-watch", [&] {
    std::unique_lock lock(mu);
    if (!answered.wait_for(lock, kAnswerLimit, [&] { return reply.has_value() || done; })) {
      timed_out = true;
      headless->request_exit(3);
    }
  });
  const int loop_code = (*app)->run();
  // What came before the loop ended; a task that is cancelled when the application goes answers
  // a page that is no longer there.
  std::optional<Reply> before_end;
  {
    std::lock_guard lock(mu);
    done = true;
    before_end = reply;
  }
  answered.notify_all();
  watchdog.join();
  app->reset();

  std::lock_guard lock(mu);
  if (!before_end && !timed_out) {
    return loop_code;  // the command ended the client
  }
  reply = std::move(before_end);
  if (!reply) {
    common::write_stderr_line("dravik_invoke: no answer within the time limit");
    return loop_code == 0 ? 3 : loop_code;
  }
  std::string line;
  switch (reply->kind) {
    case Reply::Kind::value:
      line = "resolved: " + reply->json;
      break;
    case Reply::Kind::bytes:
      line = "resolved bytes: " + std::to_string(reply->bytes.size());
      if (options->out) {
        std::ofstream out(*options->out, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(reply->bytes.data()),
                  static_cast<std::streamsize>(reply->bytes.size()));
        if (!out) {
          common::write_stderr_line("dravik_invoke: cannot write " + *options->out);
          return 1;
        }
      }
      break;
    case Reply::Kind::rejection:
      line = "rejected: " + reply->json;
      break;
    case Reply::Kind::refusal:
      line = "refused: " + reply->text;
      break;
  }
  common::write_line(1, line);
  return 0;
}
