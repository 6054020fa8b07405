// PacEngine on Duktape: one heap (runtime and context in one) per engine, a counting allocator for
// the memory limit, the execution-timeout hook for the time limit, and the PAC natives.
//
// Duktape reports errors by longjmp. Every Duktape call that can throw therefore runs inside
// duk_safe_call, in a body that holds no C++ object with a destructor; the C++ code around those
// calls only uses calls that cannot throw (reading values, popping, checking stack room).
#include "pac/pac_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/stderr_line.h"
#include "common/white_space.h"
#include "duktape.h"
#include "pac/pac_engine_text.h"
#include "pac/pac_helpers.h"

// Only our own build of Duktape has the hook; the packaged headers would compile but never stop.
#if !defined(DUK_USE_EXEC_TIMEOUT_CHECK) || !defined(DUK_USE_INTERRUPT_COUNTER)
#error "pac_engine.cpp must be built against quellor_duktape (execution-timeout hook enabled)"
#endif

namespace quellor {

using Clock = std::chrono::steady_clock;

// One per engine, at a fixed address: the heap's user data, so the allocator, the timeout hook and
// the natives all reach it.
struct PacEngineState {
  std::chrono::nanoseconds time_limit{};
  // Set just before an evaluation or a call, cleared when the operation ends.
  std::optional<Clock::time_point> deadline;
  std::optional<IpAddress> my_ip_override;
  // Set by the timeout hook when it stops the script.
  bool interrupted = false;
  // Bytes the heap holds, block headers included.
  std::size_t allocated = 0;
  PacHostResolver resolve_host;
  PacLocalAddressProbe probe_local_address;
  std::function<void(std::string_view)> alert;
  duk_context* ctx = nullptr;
};

}  // namespace quellor

// Consulted by Duktape's executor every few hundred thousand instructions, and by its
// regular-expression matcher every 4096 steps (engine.cmake adds that check). Once the deadline
// has passed it keeps answering true until the operation ends and clears the deadline, so the
// RangeError it causes is raised again in every catch and finally block: script code cannot
// swallow it.
extern "C" duk_bool_t quellor_pac_exec_timeout(void* udata) {
  auto* state = static_cast<quellor::PacEngineState*>(udata);
  if (state == nullptr || !state->deadline) {
    return 0;
  }
  if (quellor::Clock::now() >= *state->deadline) {
    state->interrupted = true;
    return 1;
  }
  return 0;
}

namespace quellor {
namespace {

// Counting allocator. Each block carries its size in a header, so that frees and reallocations can
// be counted.
constexpr std::size_t kHeader = alignof(std::max_align_t);

PacEngineState& state_of(void* udata) {
  return *static_cast<PacEngineState*>(udata);
}

std::size_t& block_size(void* base) {
  return *static_cast<std::size_t*>(base);
}

// Whether `extra` more bytes stay within the limit; the count never exceeds the limit, so the
// subtraction cannot wrap.
bool fits(const PacEngineState& state, std::size_t extra) {
  return extra <= PacEngine::kMemoryLimit - state.allocated;
}

void* heap_alloc(void* udata, duk_size_t size) {
  PacEngineState& state = state_of(udata);
  if (size > PacEngine::kMemoryLimit || !fits(state, kHeader + size)) {
    return nullptr;
  }
  void* base = std::malloc(kHeader + size);
  if (base == nullptr) {
    return nullptr;
  }
  block_size(base) = size;
  state.allocated += kHeader + size;
  return static_cast<char*>(base) + kHeader;
}

void heap_free(void* udata, void* ptr) {
  if (ptr == nullptr) {
    return;
  }
  void* base = static_cast<char*>(ptr) - kHeader;
  state_of(udata).allocated -= kHeader + block_size(base);
  std::free(base);
}

void* heap_realloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) {
    return heap_alloc(udata, size);
  }
  if (size == 0) {
    heap_free(udata, ptr);
    return nullptr;
  }
  PacEngineState& state = state_of(udata);
  void* base = static_cast<char*>(ptr) - kHeader;
  const std::size_t old_size = block_size(base);
  if (size > PacEngine::kMemoryLimit || (size > old_size && !fits(state, size - old_size))) {
    return nullptr;
  }
  void* grown = std::realloc(base, kHeader + size);
  if (grown == nullptr) {
    return nullptr;
  }
  block_size(grown) = size;
  state.allocated = state.allocated - old_size + size;
  return static_cast<char*>(grown) + kHeader;
}

// Reached only by an error thrown outside every protected call, which our code never does, or
// by a broken heap. Duktape requires that this does not return.
void heap_fatal(void*, const char* message) {
  common::write_stderr_line(std::string("PAC engine fatal error: ") + (message ? message : ""));
  std::abort();
}

// Arms the time limit for one operation. It stays armed while an exception is converted to text,
// since that may run script code (toString, getters) too.
class Deadline {
 public:
  explicit Deadline(PacEngineState& state) : state_(state) {
    state.interrupted = false;
    const Clock::time_point now = Clock::now();
    state.deadline = state.time_limit >= Clock::time_point::max() - now
                         ? Clock::time_point::max()
                         : now + std::chrono::duration_cast<Clock::duration>(state.time_limit);
  }
  ~Deadline() { state_.deadline.reset(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  PacEngineState& state_;
};

// Restores the value stack to its height at construction.
class StackMark {
 public:
  explicit StackMark(duk_context* ctx) : ctx_(ctx), top_(duk_get_top(ctx)) {}
  ~StackMark() { duk_set_top(ctx_, top_); }
  StackMark(const StackMark&) = delete;
  StackMark& operator=(const StackMark&) = delete;

 private:
  duk_context* ctx_;
  duk_idx_t top_;
};

// Protected steps, run by duk_safe_call. Each body works on the values handed to it and on plain
// pointers only.

duk_ret_t to_string_body(duk_context* ctx, void*) {
  duk_to_string(ctx, -1);
  return 1;
}

duk_ret_t get_property_body(duk_context* ctx, void* key) {
  duk_get_prop_string(ctx, -1, static_cast<const char*>(key));
  return 1;
}

duk_ret_t get_global_body(duk_context* ctx, void* name) {
  duk_get_global_string(ctx, static_cast<const char*>(name));
  return 1;
}

duk_ret_t push_string_body(duk_context* ctx, void* text) {
  const auto* s = static_cast<const std::string*>(text);
  duk_push_lstring(ctx, s->data(), s->size());
  return 1;
}

struct TwoStrings {
  const std::string* first;
  const std::string* second;
};

duk_ret_t push_two_strings_body(duk_context* ctx, void* udata) {
  const auto* strings = static_cast<const TwoStrings*>(udata);
  duk_push_lstring(ctx, strings->first->data(), strings->first->size());
  duk_push_lstring(ctx, strings->second->data(), strings->second->size());
  return 2;
}

duk_ret_t call_two_body(duk_context* ctx, void*) {
  duk_call(ctx, 2);
  return 1;
}

struct Script {
  const std::string* source;
  const std::string* label;
};

duk_ret_t evaluate_body(duk_context* ctx, void* udata) {
  const auto* script = static_cast<const Script*>(udata);
  duk_push_lstring(ctx, script->label->data(), script->label->size());
  duk_compile_lstring_filename(ctx, 0, script->source->data(), script->source->size());
  duk_call(ctx, 0);
  return 1;
}

duk_ret_t remove_duktape_object_body(duk_context* ctx, void*) {
  duk_push_global_object(ctx);
  duk_del_prop_string(ctx, -1, "Duktape");
  return 0;
}

bool is_plain_string(duk_context* ctx, duk_idx_t idx) {
  return duk_is_string(ctx, idx) && !duk_is_symbol(ctx, idx);
}

// A string value as UTF-8.
std::string read_string(duk_context* ctx, duk_idx_t idx) {
  duk_size_t length = 0;
  const char* bytes = duk_get_lstring(ctx, idx, &length);
  return bytes == nullptr ? std::string() : cesu8_to_utf8(std::string_view(bytes, length));
}

// JavaScript's ToString of the value at `idx`, as UTF-8; nothing when the conversion throws.
std::optional<std::string> to_text(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  if (idx == DUK_INVALID_INDEX || !duk_check_stack(ctx, 2)) {
    return std::nullopt;
  }
  duk_dup(ctx, idx);
  if (duk_safe_call(ctx, to_string_body, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
    duk_pop(ctx);
    return std::nullopt;
  }
  std::optional<std::string> text = read_string(ctx, -1);
  duk_pop(ctx);
  return text;
}

// The property `key` of the object at `idx` when it is a string; nothing when it is not or when
// reading it throws.
std::optional<std::string> string_property(duk_context* ctx, duk_idx_t idx, const char* key) {
  idx = duk_normalize_index(ctx, idx);
  if (idx == DUK_INVALID_INDEX || !duk_check_stack(ctx, 2)) {
    return std::nullopt;
  }
  duk_dup(ctx, idx);
  std::optional<std::string> text;
  if (duk_safe_call(ctx, get_property_body, const_cast<char*>(key), 1, 1) == DUK_EXEC_SUCCESS &&
      is_plain_string(ctx, -1)) {
    text = read_string(ctx, -1);
  }
  duk_pop(ctx);
  return text;
}

std::string_view trim_end_white_space(std::string_view text) {
  for (;;) {
    bool cut = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      if (common::white_space_at(text, text.size() - length) == length) {
        text.remove_suffix(length);
        cut = true;
        break;
      }
    }
    if (!cut) {
      return text;
    }
  }
}

// Turns the exception on the stack top into an error and pops it.
PacEngineError convert_exception(duk_context* ctx, PacEngineState& state, bool distinguish_syntax) {
  if (state.interrupted) {
    duk_pop(ctx);
    return PacEngineError::time_limit();
  }
  const bool is_object = duk_is_object(ctx, -1);
  std::optional<std::string> name;
  if (is_object) {
    name = string_property(ctx, -1, "name");
  }
  std::string message = to_text(ctx, -1).value_or("unknown JavaScript exception");
  if (is_object) {
    if (const std::optional<std::string> stack = string_property(ctx, -1, "stack")) {
      std::string_view trace = trim_end_white_space(*stack);
      // Duktape's stack starts with the ToString text, which the message already holds.
      if (trace.substr(0, message.size()) == message &&
          (trace.size() == message.size() || trace[message.size()] == '\n')) {
        trace.remove_prefix(std::min(trace.size(), message.size() + 1));
      }
      if (!trace.empty()) {
        message += '\n';
        message += trace;
      }
    }
  }
  duk_pop(ctx);
  if (state.interrupted) {
    return PacEngineError::time_limit();
  }
  if (distinguish_syntax && name == "SyntaxError") {
    return PacEngineError::syntax(std::move(message));
  }
  return PacEngineError::exception(std::move(message));
}

struct NativeResult {
  enum class Kind : std::uint8_t { Undefined, Null, Text };
  Kind kind = Kind::Undefined;
  std::string text;
};

NativeResult null_result() {
  return {NativeResult::Kind::Null, {}};
}
NativeResult text_result(std::string text) {
  return {NativeResult::Kind::Text, std::move(text)};
}

// An IP literal answers itself; anything else goes to the resolver.
std::vector<IpAddress> resolve(PacEngineState& state, const std::string& host) {
  if (const std::optional<IpAddress> literal = parse_ip_address(host)) {
    return {*literal};
  }
  try {
    return state.resolve_host(host);
  } catch (...) {
    return {};
  }
}

std::optional<IpAddress> probe(PacEngineState& state, IpAddress::Family family) {
  try {
    return state.probe_local_address(family);
  } catch (...) {
    return std::nullopt;
  }
}

NativeResult alert_body(duk_context* ctx, PacEngineState& state) {
  const duk_idx_t count = duk_get_top(ctx);
  std::string line;
  for (duk_idx_t i = 0; i < count; ++i) {
    if (i > 0) {
      line += ' ';
    }
    line += to_text(ctx, i).value_or("<unprintable>");
  }
  try {
    state.alert(line);
  } catch (...) {
    // A failing sink loses the line; the script goes on.
  }
  return {};
}

NativeResult dns_resolve_body(duk_context* ctx, PacEngineState& state) {
  if (duk_get_top(ctx) < 1) {
    return null_result();
  }
  const std::optional<std::string> host = to_text(ctx, 0);
  if (!host || host->empty()) {
    return null_result();
  }
  for (const IpAddress& address : resolve(state, *host)) {
    if (address.family == IpAddress::Family::V4) {
      return text_result(format_ip_address(address));
    }
  }
  return null_result();
}

std::string join_unique(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> seen;
  std::string joined;
  for (const IpAddress& address : addresses) {
    std::string text = format_ip_address(address);
    if (text.empty() || std::find(seen.begin(), seen.end(), text) != seen.end()) {
      continue;
    }
    if (!joined.empty()) {
      joined += ';';
    }
    joined += text;
    seen.push_back(std::move(text));
  }
  return joined;
}

NativeResult dns_resolve_ex_body(duk_context* ctx, PacEngineState& state) {
  if (duk_get_top(ctx) < 1) {
    return text_result({});
  }
  const std::optional<std::string> host = to_text(ctx, 0);
  if (!host || host->empty()) {
    return text_result({});
  }
  return text_result(join_unique(resolve(state, *host)));
}

NativeResult my_ip_address_body(duk_context*, PacEngineState& state) {
  if (state.my_ip_override) {
    return text_result(format_ip_address(*state.my_ip_override));
  }
  if (const std::optional<IpAddress> local = probe(state, IpAddress::Family::V4)) {
    return text_result(format_ip_address(*local));
  }
  return text_result("127.0.0.1");
}

NativeResult my_ip_address_ex_body(duk_context*, PacEngineState& state) {
  if (state.my_ip_override) {
    return text_result(format_ip_address(*state.my_ip_override));
  }
  std::vector<IpAddress> found;
  for (const IpAddress::Family family : {IpAddress::Family::V4, IpAddress::Family::V6}) {
    if (const std::optional<IpAddress> local = probe(state, family)) {
      found.push_back(*local);
    }
  }
  return text_result(join_unique(found));
}

// Pushes the result; false when creating its string failed, with that error on the stack top.
bool push_result(duk_context* ctx, const NativeResult& result) {
  switch (result.kind) {
    case NativeResult::Kind::Undefined:
      duk_push_undefined(ctx);
      return true;
    case NativeResult::Kind::Null:
      duk_push_null(ctx);
      return true;
    case NativeResult::Kind::Text: {
      const std::string engine_text = utf8_to_cesu8(result.text);
      return duk_safe_call(ctx, push_string_body, const_cast<std::string*>(&engine_text), 0, 1) ==
             DUK_EXEC_SUCCESS;
    }
  }
  return true;
}

// The entry Duktape calls. All C++ objects live inside the try block; only after they are gone may
// duk_throw leave the function by longjmp. A C++ exception (out of memory) answers undefined.
template <NativeResult (*Body)(duk_context*, PacEngineState&), NativeResult::Kind Fallback>
duk_ret_t native_entry(duk_context* ctx) {
  if (!duk_check_stack(ctx, 4)) {
    return 0;
  }
  bool failed = false;
  try {
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    NativeResult result;
    try {
      result = Body(ctx, state_of(functions.udata));
    } catch (...) {
      result = NativeResult{Fallback, {}};
    }
    failed = !push_result(ctx, result);
  } catch (...) {
    return 0;
  }
  if (failed) {
    (void)duk_throw(ctx);
  }
  return 1;
}

struct NativeDefinition {
  const char* name;
  duk_c_function function;
  duk_int_t length;
};

// Registered in this order.
const NativeDefinition kNatives[] = {
    {"alert", native_entry<alert_body, NativeResult::Kind::Undefined>, 1},
    {"dnsResolve", native_entry<dns_resolve_body, NativeResult::Kind::Null>, 1},
    {"myIpAddress", native_entry<my_ip_address_body, NativeResult::Kind::Text>, 0},
    {"dnsResolveEx", native_entry<dns_resolve_ex_body, NativeResult::Kind::Text>, 1},
    {"myIpAddressEx", native_entry<my_ip_address_ex_body, NativeResult::Kind::Text>, 0},
};

constexpr duk_uint_t kFunctionPropertyFlags =
    DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE | DUK_DEFPROP_CLEAR_WRITABLE |
    DUK_DEFPROP_CLEAR_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE;

// Natives take any number of arguments (dnsResolve tells none from undefined), so their name and
// declared length are set by hand.
duk_ret_t create_native_body(duk_context* ctx, void* udata) {
  const auto* native = static_cast<const NativeDefinition*>(udata);
  duk_push_c_function(ctx, native->function, DUK_VARARGS);
  duk_push_string(ctx, "name");
  duk_push_string(ctx, native->name);
  duk_def_prop(ctx, -3, kFunctionPropertyFlags);
  duk_push_string(ctx, "length");
  duk_push_int(ctx, native->length);
  duk_def_prop(ctx, -3, kFunctionPropertyFlags);
  return 1;
}

duk_ret_t register_native_body(duk_context* ctx, void* udata) {
  const auto* native = static_cast<const NativeDefinition*>(udata);
  if (!duk_put_global_string(ctx, native->name)) {
    return DUK_RET_TYPE_ERROR;
  }
  return 0;
}

void default_alert(std::string_view line) {
  common::write_stderr_line(line);
}

}  // namespace

common::Expected<PacEngine, PacEngineError> PacEngine::create(PacEngineOptions options) {
  auto state = std::make_unique<PacEngineState>();
  state->time_limit = options.time_limit;
  state->resolve_host =
      options.resolve_host ? std::move(options.resolve_host) : PacHostResolver(pac_system_resolve);
  state->probe_local_address = options.probe_local_address ? std::move(options.probe_local_address)
                                                           : PacLocalAddressProbe(pac_native_my_ip);
  state->alert = options.alert ? std::move(options.alert) : default_alert;

  // Duktape's heap is runtime and context in one.
  state->ctx = duk_create_heap(heap_alloc, heap_realloc, heap_free, state.get(), heap_fatal);
  if (state->ctx == nullptr) {
    return common::fail(PacEngineError::internal("failed to create the JavaScript heap"));
  }
  PacEngine engine(std::move(state));
  duk_context* ctx = engine.state_->ctx;

  {
    const StackMark mark(ctx);
    // The Duktape global offers finalizers and error hooks, which could run script code outside
    // any operation and so outside the time limit; PAC scripts get the standard library only.
    if (duk_safe_call(ctx, remove_duktape_object_body, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
      return common::fail(PacEngineError::internal("failed to prepare the global object"));
    }
  }
  for (const NativeDefinition& native : kNatives) {
    const StackMark mark(ctx);
    if (duk_safe_call(ctx, create_native_body, const_cast<NativeDefinition*>(&native), 0, 1) !=
        DUK_EXEC_SUCCESS) {
      return common::fail(
          PacEngineError::internal(std::string("failed to create native function ") + native.name));
    }
    if (duk_safe_call(ctx, register_native_body, const_cast<NativeDefinition*>(&native), 1, 1) !=
        DUK_EXEC_SUCCESS) {
      return common::fail(PacEngineError::internal(
          std::string("failed to register native function ") + native.name));
    }
  }
  const std::pair<std::string_view, std::string_view> helpers[] = {
      {pac_helpers_text(), "pac_helpers.js"},
      {pac_helpers_ms_text(), "pac_helpers_ms.js"},
  };
  for (const auto& [text, label] : helpers) {
    if (auto loaded = engine.load_script(text, label, false); !loaded) {
      return common::fail(PacEngineError::internal("failed to install PAC helper library: " +
                                                   loaded.error().display()));
    }
  }
  return engine;
}

PacEngine::PacEngine(std::unique_ptr<PacEngineState> state) : state_(std::move(state)) {}

PacEngine::PacEngine(PacEngine&& other) noexcept : state_(std::move(other.state_)) {}

PacEngine& PacEngine::operator=(PacEngine&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PacEngine::~PacEngine() {
  release();
}

void PacEngine::release() {
  if (state_ && state_->ctx != nullptr) {
    duk_destroy_heap(state_->ctx);
    state_->ctx = nullptr;
  }
  state_.reset();
}

void PacEngine::set_my_ip_override(std::optional<IpAddress> address) {
  state_->my_ip_override = address;
}

common::Expected<void, PacEngineError> PacEngine::load_script(std::string_view source,
                                                              std::string_view label,
                                                              bool distinguish_syntax) {
  if (source.find('\0') != std::string_view::npos) {
    return common::fail(PacEngineError::syntax("script contains a NUL byte"));
  }
  PacEngineState& state = *state_;
  duk_context* ctx = state.ctx;
  const std::string engine_source = utf8_to_cesu8(source);
  const std::string engine_label = utf8_to_cesu8(label);
  const Script script{&engine_source, &engine_label};

  const StackMark mark(ctx);
  const Deadline deadline(state);
  if (duk_safe_call(ctx, evaluate_body, const_cast<Script*>(&script), 0, 1) != DUK_EXEC_SUCCESS) {
    return common::fail(convert_exception(ctx, state, distinguish_syntax));
  }
  return {};
}

common::Expected<std::string, PacEngineError> PacEngine::find_proxy(std::string_view url,
                                                                    std::string_view host) {
  PacEngineState& state = *state_;
  duk_context* ctx = state.ctx;
  const StackMark mark(ctx);
  // Reading the entry function may run script code as well (a getter), so the limit covers the
  // whole operation, not only the call.
  const Deadline deadline(state);

  static constexpr char kEx[] = "FindProxyForURLEx";
  static constexpr char kPlain[] = "FindProxyForURL";
  const char* name = kPlain;
  if (duk_safe_call(ctx, get_global_body, const_cast<char*>(kEx), 0, 1) == DUK_EXEC_SUCCESS &&
      duk_is_function(ctx, -1)) {
    name = kEx;
  }
  duk_pop(ctx);
  if (duk_safe_call(ctx, get_global_body, const_cast<char*>(name), 0, 1) != DUK_EXEC_SUCCESS ||
      !duk_is_function(ctx, -1)) {
    if (state.interrupted) {
      return common::fail(PacEngineError::time_limit());
    }
    return common::fail(PacEngineError::missing_function(name));
  }
  if (state.interrupted) {
    return common::fail(PacEngineError::time_limit());
  }

  const std::string engine_url = utf8_to_cesu8(url);
  const std::string engine_host = utf8_to_cesu8(host);
  const TwoStrings arguments{&engine_url, &engine_host};
  if (duk_safe_call(ctx, push_two_strings_body, const_cast<TwoStrings*>(&arguments), 0, 2) !=
      DUK_EXEC_SUCCESS) {
    return common::fail(PacEngineError::internal("failed to allocate argument strings"));
  }
  if (duk_safe_call(ctx, call_two_body, nullptr, 3, 1) != DUK_EXEC_SUCCESS) {
    return common::fail(convert_exception(ctx, state, false));
  }
  if (!is_plain_string(ctx, -1)) {
    return common::fail(PacEngineError::non_string_result(name));
  }
  return read_string(ctx, -1);
}

}  // namespace quellor
