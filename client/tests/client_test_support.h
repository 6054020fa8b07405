// In-process helpers for the client's tests: an application on the headless shell, and calls.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "../../tests/support/eventually.h"
#include "common/json_reader.h"
#include "context/app_context.h"
#include "lib/app.h"
#include "lib/run.h"
#include "platform/shell/headless_shell.h"

namespace client_test {

using platform::shell::Bytes;
using platform::shell::Payload;
using platform::shell::Reply;

struct TestApp {
  platform::shell::HeadlessShell* shell = nullptr;
  std::unique_ptr<client::App> app;
};

// The client's own start-up registrations and context (or the given one), on a headless shell
// whose windows stay, with the setup step done as the loop would do it (unless `setup` is false).
inline TestApp make_test_app(
    client::AppBuilder builder = client::client_builder(), bool setup = true,
    client::context::AppContext context =
        client::context::build_app_context(client::context::EmbeddedAssets{})) {
  platform::shell::HeadlessOptions options;
  options.close_windows_after_setup = false;
  auto shell = std::make_unique<platform::shell::HeadlessShell>(std::move(options));
  TestApp t;
  t.shell = shell.get();
  auto app = std::move(builder).build(std::move(context), std::move(shell));
  if (!app) {
    throw std::runtime_error(app.error());
  }
  t.app = std::move(*app);
  if (setup && !client::setup_app(*t.app)) {
    throw std::runtime_error("setup failed");
  }
  return t;
}

inline Payload json_payload(std::string_view text) {
  auto v = common::parse_json(text);
  if (!v) {
    throw std::runtime_error("bad test JSON: " + std::string(text));
  }
  return Payload(std::move(*v));
}

// Makes the call on this thread (standing for the UI thread); its answer comes later.
inline std::future<Reply> start_call(client::App& app, std::string window, std::string command,
                                     Payload payload) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  platform::shell::Call c;
  c.window = std::move(window);
  c.command = std::move(command);
  c.payload = std::move(payload);
  c.responder =
      platform::shell::Responder([promise](Reply r) { promise->set_value(std::move(r)); });
  app.invoke(std::move(c));
  return future;
}

// Makes the call on this thread and waits for its answer, as long as the shared patience.
inline Reply call(client::App& app, std::string window, std::string command, Payload payload) {
  std::future<Reply> future =
      start_call(app, std::move(window), std::move(command), std::move(payload));
  if (future.wait_for(test_support::kPatience) != std::future_status::ready) {
    throw std::runtime_error("no answer in time");
  }
  return future.get();
}

// One line for comparing answers: "value JSON", "bytes N", "rejected JSON" or "refused TEXT".
inline std::string describe(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::value:
      return "value " + r.json;
    case Reply::Kind::bytes:
      return "bytes " + std::to_string(r.bytes.size());
    case Reply::Kind::rejection:
      return "rejected " + r.json;
    case Reply::Kind::refusal:
      return "refused " + r.text;
  }
  return "?";
}

}  // namespace client_test
