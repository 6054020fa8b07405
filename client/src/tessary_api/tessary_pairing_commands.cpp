// The bodies of tessary_pairing_start, tessary_pairing_confirm and tessary_pairing_view_close.
#include "tessary_api/tessary_pairing_commands.h"

#include <utility>

#include "kit/blocking_pool.h"
#include "native_api/replies.h"
#include "tessary_api/tessary_codes.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_pairing.h"
#include "tessary_api/tessary_usb_manager.h"

namespace client::tessary {

namespace {

using native_api::reject_code;
using native_api::resolve_json;
using platform::shell::Reply;

Reply answer(const common::Expected<TessaryPairingViewSnapshot>& snapshot) {
  return snapshot ? resolve_json(pairing_view_json(*snapshot)) : reject_code(snapshot.error());
}

// What the owner answered to a confirm or close request, and the host of the view.
struct Asked {
  std::shared_ptr<TessaryPairingHost> host;
  TessaryOwnerReply reply;
};

// The checks of confirm and close (the window, the pairing side, the usb side), then the owner's
// answer to the request.
kit::Task<common::Expected<Asked>> ask_owner(std::string window_label,
                                             std::shared_ptr<TessaryUsbManager> manager,
                                             TessaryPairingRequest request) {
  if (window_label != "main") {
    co_return common::fail(kTessaryPairingInactive);
  }
  auto host = manager->pairing_slot.backend();
  if (!host) {
    co_return common::fail(host.error());
  }
  auto owner = manager->usb_slot.backend();
  if (!owner) {
    co_return common::fail(owner.error());
  }
  auto posting = run_tessary_blocking(std::move(*owner), std::move(request));
  TessaryOwnerReply reply = co_await std::move(posting);
  co_return Asked{std::move(*host), std::move(reply)};
}

// The work of a start, on a blocking-pool thread.
common::Expected<TessaryPairingViewSnapshot> start_on_pool(TessaryOwnerHandle& owner,
                                                           TessaryPairingHost& host,
                                                           const std::string& view_id) {
  auto link = tessary_pairing_owner_check(owner);
  if (!link) {
    return common::fail(link.error());
  }
  auto start = tessary_pairing_start_step(host, view_id, *link);
  if (!start) {
    return common::fail(start.error());
  }
  // The owner's status in a successful answer is not the page's business here.
  if (auto reply = tessary_owner_request(owner, TessaryPairingRequest{std::move(*start)}); !reply) {
    return common::fail(reply.error());
  }
  return pairing_view_status(*host.state, view_id);
}

}  // namespace

// Each body names its awaited task before awaiting it: temporaries that own something must not
// share a full-expression with a co_await.

kit::Task<Reply> tessary_pairing_start(ViewKey request, std::string window_label,
                                       std::shared_ptr<TessaryUsbManager> manager) {
  if (window_label != "main") {
    co_return reject_code(kTessaryPairingInactive);
  }
  auto owner = manager->usb_slot.backend();
  if (!owner) {
    co_return reject_code(owner.error());
  }
  auto host = manager->pairing_slot.backend();
  if (!host) {
    co_return reject_code(host.error());
  }
  auto job = [owner = std::move(*owner), host = std::move(*host),
              view_id = std::move(request.view_id)] {
    return start_on_pool(*owner, *host, view_id);
  };
  auto waiting = kit::run_blocking(std::move(job));
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    co_return reject_code(kTessaryPairingUnavailable);
  }
  co_return answer(*outcome);
}

kit::Task<Reply> tessary_pairing_confirm(ViewKey request, std::string window_label,
                                         std::shared_ptr<TessaryUsbManager> manager) {
  auto asking = ask_owner(std::move(window_label), std::move(manager),
                          TessaryPairingRequest{TessaryPairingConfirm{request.view_id}});
  const auto asked = co_await std::move(asking);
  if (!asked) {
    co_return reject_code(asked.error());
  }
  if (!asked->reply) {
    co_return reject_code(asked->reply.error());
  }
  co_return answer(pairing_view_status(*asked->host->state, request.view_id));
}

kit::Task<Reply> tessary_pairing_view_close(ViewKey request, std::string window_label,
                                            std::shared_ptr<TessaryUsbManager> manager) {
  auto asking = ask_owner(std::move(window_label), std::move(manager),
                          TessaryPairingRequest{TessaryPairingClose{request.view_id}});
  const auto asked = co_await std::move(asking);
  if (!asked) {
    co_return reject_code(asked.error());
  }
  auto closed = close_pairing_view(*asked->host->state, request.view_id);
  if (!closed) {
    co_return reject_code(closed.error());
  }
  // The device may already have ended its side: then the view's close is all there is to do.
  const TessaryOwnerReply& reply = asked->reply;
  if (!reply && reply.error() != kTessaryLinkNotReady && reply.error() != kTessaryPairingInactive) {
    co_return reject_code(reply.error());
  }
  co_return answer(*closed);
}

}  // namespace client::tessary
