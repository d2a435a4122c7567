/*
 * Tests route_command against a small command table built by test_table and against the program's
 * own command_table. It checks which names are handled, how JSON parameters and managed objects
 * are checked before a command body runs, and how results, errors and exceptions reach the caller.
 * Each call goes from RouterTest::route into route_command with a RecordingResponder, and the test
 * then blocks in RecordingResponder::wait until the routed command answers. The fixture registers
 * four fake managed objects in SetUp, and a test can pass its own ManagedState to see what happens
 * when one is absent. A shared WakeSignal holds one call back so another can overtake it, and a
 * RecordingChannel captures what a command sends through a channel parameter.
 */
#include "lib/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "support/private_secret_service.hpp"

namespace heathstall::lib {
namespace {

using namespace std::chrono_literals;
using core::Json;
using shell::command_not_found;
using shell::CommandContext;
using shell::CommandTable;
using shell::json_param;
using shell::managed;
using shell::Outcome;
using shell::to_outcome;

// Records the one answer of a call and lets the test wait for it.
class RecordingResponder : public shell::Responder {
 public:
  // One answer as the responder saw it. resolved is true for resolve and resolve_json_text and
  // false for reject, and value holds the result or the error.
  struct Answer {
    bool resolved;
    Json value;
    std::string text;  // the answer's JSON text when it came as text
  };

  void resolve(const Json& value) override { record(true, value); }
  // Keeps the raw text so tests can check key order, and also parses it so value compares like any
  // other answer. Text that fails to parse is recorded as the string "not JSON", so a comparison
  // against the expected value fails.
  void resolve_json_text(std::string text) override {
    auto value = core::parse(text);
    record(true, value ? *value : Json("not JSON"), std::move(text));
  }
  void reject(const Json& error) override { record(false, error); }

  // Waits for the answer; nullopt when none came within a generous limit.
  std::optional<Answer> wait() {
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wakeups. After 30 seconds without an answer the lock
    // is held again and the empty check below returns nullopt, so the test fails instead of
    // hanging.
    cv_.wait_for(lock, 30s, [&] { return !answers_.empty(); });
    if (answers_.empty()) return std::nullopt;
    // Returns the first answer without removing it, so a second wait gives the same answer; only
    // answer_count shows whether a second one arrived.
    return answers_.front();
  }

  // Lets a test check, without blocking, that a call was answered exactly once or not at all.
  std::size_t answer_count() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  // The lock is released before notify_all, so a woken waiter can take it at once. text stays
  // empty for resolve and reject.
  void record(bool resolved, const Json& value, std::string text = {}) {
    {
      std::lock_guard lock(mu_);
      answers_.push_back({resolved, value, std::move(text)});
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// Captures every message a command sends through a channel parameter, and send reports success
// each time. mu_ is public so a test can hold it while reading messages.
class RecordingChannel : public core::Channel {
 public:
  bool send(const Json& message) override {
    std::lock_guard lock(mu_);
    messages.push_back(message);
    return true;
  }
  std::mutex mu_;
  std::vector<Json> messages;
};

// Stand-ins for the managed objects and the commands' value and error types.
struct FakeOutboxState {
  // ManagedState::manage takes no key, so managed objects are told apart by type; the string given
  // to managed<T> appears only as the field name in the rejection text.
  std::string account = "acct-1";
};
struct FakeDrainRegistry {};
struct FakeTransportRegistry {};
struct FakeTracker {
  std::string im = "online";
};

struct FakeError {
  std::string kind;
  std::string detail;
};
// Lets a FakeError become the rejected value; the tests expect an object with kind and detail.
void to_json(Json& j, const FakeError& e) { j = Json{{"kind", e.kind}, {"detail", e.detail}}; }

struct EnqueueArgs {
  std::string channel;
  std::string conversation_id;
};

// Checks, in order, that the value is an object, then channel, then conversation_id, and returns
// the first error text unchanged. json_param adds the prefix that names the parameter and the
// command. For {"conversation_id":"c"} the error is the missing channel, as the rejection table
// shows.
std::expected<EnqueueArgs, std::string> parse_enqueue_args(const Json& value) {
  auto object = core::args::require_struct(value, "EnqueueArgs");
  if (!object) return std::unexpected(object.error());
  auto channel = core::args::required_string(**object, "channel");
  if (!channel) return std::unexpected(channel.error());
  auto conversation = core::args::required_string(**object, "conversation_id");
  if (!conversation) return std::unexpected(conversation.error());
  return EnqueueArgs{std::move(*channel), std::move(*conversation)};
}

// Test commands, shaped like the real ones.
core::Task<std::expected<Json, FakeError>> fake_enqueue(std::shared_ptr<FakeOutboxState> state,
                                                        std::shared_ptr<FakeDrainRegistry>,
                                                        std::shared_ptr<FakeTransportRegistry>, EnqueueArgs args) {
  // An empty conversation_id passes parsing because it is still a string. It is refused here
  // instead, so it comes back as a FakeError rejection rather than as an invalid-args message.
  if (args.conversation_id.empty()) {
    co_return std::unexpected(FakeError{"InvalidArgument", "conversation_id must be non-empty"});
  }
  co_return Json{{"account", state->account}, {"channel", args.channel}};
}

core::Task<std::expected<void, FakeError>> fake_set_api_key(std::string key) {
  // "refused" is the only key that fails, giving a rejection with kind keychain. Any other key
  // resolves, and the void success is answered as null.
  if (key == "refused") co_return std::unexpected(FakeError{"keychain", "store refused"});
  co_return std::expected<void, FakeError>();
}

core::Task<std::expected<std::optional<std::string>, FakeError>> fake_get_api_key() {
  // Succeeds with no key, which the tests expect to be answered as null.
  co_return std::optional<std::string>();
}

core::Task<Json> fake_list_models(std::string api_key, std::optional<std::string> anthropic_token,
                                  std::optional<std::string> provider) {
  // Echoes each parameter back, with an absent optional as null, so a test sees exactly what the
  // router passed in.
  co_return Json{{"apiKey", api_key},
                 {"anthropicToken", anthropic_token ? Json(*anthropic_token) : Json(nullptr)},
                 {"provider", provider ? Json(*provider) : Json(nullptr)}};
}

// A record whose fields are declared out of byte order, with its ordered form.
struct FakeRecord {
  // zeta precedes alpha in declaration but follows it in byte order, so an answer's text shows
  // which of the two orders was used.
  std::string zeta;
  std::int64_t alpha = 0;
  std::optional<std::string> mid;
  core::OrderedJson to_ordered_json() const {
    // OrderedJson keeps insertion order, so the fields come out in declaration order. Json sorts
    // its keys, and that difference is what RecordsAreAnsweredInDeclarationOrder checks.
    core::OrderedJson out = core::OrderedJson::object();
    out["zeta"] = zeta;
    out["alpha"] = alpha;
    out["mid"] = mid ? core::OrderedJson(*mid) : core::OrderedJson(nullptr);
    return out;
  }
};

// A record that only has a byte-ordered form, and one listed with its ordered form.
struct PlainRecord {
  std::string zeta;
  std::int64_t alpha = 0;
  // Only a Json form exists, so the keys come out sorted, alpha before zeta.
  Json to_json() const { return Json{{"zeta", zeta}, {"alpha", alpha}}; }
};
struct FormRecord {
  std::int64_t second = 2;
  std::int64_t first = 1;
  // Lists second before first, so declaration order and byte order differ.
  core::OrderedJson to_ordered_json() const { return core::OrderedJson{{"second", second}, {"first", first}}; }
};

// These cover a record inside expected, a vector inside expected, an optional, a bare record and a
// bare vector. Each shape is expected to arrive as text in field order.
core::Task<std::expected<FakeRecord, FakeError>> fake_record() { co_return FakeRecord{"z", 7, std::nullopt}; }
core::Task<std::expected<std::vector<FakeRecord>, FakeError>> fake_records() {
  co_return std::vector<FakeRecord>{{"a", 1, "m"}, {"b", 2, std::nullopt}};
}
core::Task<std::optional<FakeRecord>> fake_maybe_record() { co_return FakeRecord{"q", 3, "x"}; }
core::Task<PlainRecord> fake_plain_record() { co_return PlainRecord{"z", 1}; }
core::Task<std::vector<FormRecord>> fake_form_records() { co_return std::vector<FormRecord>{FormRecord{}}; }

// Fields of the test's table; the production table's entries follow this form.
CommandTable test_table(std::shared_ptr<core::WakeSignal> gate) {
  // Each entry fetches its managed objects first and its JSON parameters after, and returns at the
  // first failure. A missing object is therefore reported even when the arguments are bad too.
  CommandTable table;
  table["vdk_outbox_enqueue"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    auto state = managed<FakeOutboxState>(ctx, "state");
    if (!state) co_return std::unexpected(state.error());
    auto registry = managed<FakeDrainRegistry>(ctx, "registry");
    if (!registry) co_return std::unexpected(registry.error());
    auto transports = managed<FakeTransportRegistry>(ctx, "transportReg");
    if (!transports) co_return std::unexpected(transports.error());
    // The value under "args" is handed to parse_enqueue_args, and its error text is wrapped with
    // the parameter and command names.
    auto args = json_param<EnqueueArgs>(ctx, "args", parse_enqueue_args);
    if (!args) co_return std::unexpected(args.error());
    co_return to_outcome(co_await fake_enqueue(*state, *registry, *transports, std::move(*args)));
  };
  table["vdk_outbox_status"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    auto state = managed<FakeOutboxState>(ctx, "state");
    if (!state) co_return std::unexpected(state.error());
    auto args = json_param<Json>(ctx, "args");
    if (!args) co_return std::unexpected(args.error());
    // Echoes the raw args value, so an empty object comes back unchanged.
    co_return Json{{"args", *args}, {"account", (*state)->account}};
  };
  table["vdk_connection_state"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    auto tracker = managed<FakeTracker>(ctx, "tracker");
    if (!tracker) co_return std::unexpected(tracker.error());
    // Reads no JSON parameter, so the call's arguments are never inspected, whatever their type.
    co_return Json{{"im", (*tracker)->im}};
  };
  table["set_api_key"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    // A missing key, null or a non-string value is rejected here. The exact texts are in
    // BadJsonParametersAreRejectedBeforeTheCommandRuns.
    auto key = json_param<std::string>(ctx, "key");
    if (!key) co_return std::unexpected(key.error());
    co_return to_outcome(co_await fake_set_api_key(std::move(*key)));
  };
  table["get_api_key"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await fake_get_api_key());
  };
  table["list_models"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    auto api_key = json_param<std::string>(ctx, "apiKey");
    if (!api_key) co_return std::unexpected(api_key.error());
    // An optional parameter takes an absent key or null as nullopt, but still rejects a value of
    // the wrong type, such as 1.
    auto anthropic_token = json_param<std::optional<std::string>>(ctx, "anthropicToken");
    if (!anthropic_token) co_return std::unexpected(anthropic_token.error());
    auto provider = json_param<std::optional<std::string>>(ctx, "provider");
    if (!provider) co_return std::unexpected(provider.error());
    co_return to_outcome(
        co_await fake_list_models(std::move(*api_key), std::move(*anthropic_token), std::move(*provider)));
  };
  table["send_message_stream"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    auto request = json_param<Json>(ctx, "request");
    if (!request) co_return std::unexpected(request.error());
    // Resolved through the call's open_channel hook. In RouterTest an object holding __channel
    // gives the fixture's RecordingChannel, and 7 is rejected as not a channel reference.
    auto on_event = json_param<core::ChannelPtr>(ctx, "onEvent");
    if (!on_event) co_return std::unexpected(on_event.error());
    (*on_event)->send(Json{{"echo", *request}});
    co_return Json("closed");
  };
  // Waits for the gate when asked to, so that a later call can overtake it.
  table["keychain_get_item"] = [gate](CommandContext& ctx) -> core::Task<Outcome> {
    auto key = json_param<std::string>(ctx, "key");
    if (!key) co_return std::unexpected(key.error());
    // Only the key "slow" suspends on the shared gate until the test calls notify; any other key
    // answers at once.
    if (*key == "slow") co_await gate->wait();
    co_return Json(*key);
  };
  table["record"] = [](CommandContext&) -> core::Task<Outcome> { co_return to_outcome(co_await fake_record()); };
  table["records"] = [](CommandContext&) -> core::Task<Outcome> { co_return to_outcome(co_await fake_records()); };
  table["maybe_record"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await fake_maybe_record());
  };
  table["plain_record"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await fake_plain_record());
  };
  table["form_records"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await fake_form_records());
  };
  table["throws"] = [](CommandContext&) -> core::Task<Outcome> {
    // The exception escapes the coroutine body, and the test expects the call to be rejected with
    // its message. The unreachable co_return is what makes the lambda a coroutine at all.
    throw std::runtime_error("boom");
    co_return Json(nullptr);
  };
  return table;
}

// The fixture owns the Runtime, the ManagedState and the command table that every route call uses.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { register_all(); }

  void register_all() {
    // Registers one object of each fake type. vdk_outbox_enqueue needs the first three, and
    // vdk_connection_state needs FakeTracker.
    state_.manage(std::make_shared<FakeOutboxState>());
    state_.manage(std::make_shared<FakeDrainRegistry>());
    state_.manage(std::make_shared<FakeTransportRegistry>());
    state_.manage(std::make_shared<FakeTracker>());
  }

  // Routes one call; returns its responder, or nullptr when it was not handled.
  std::shared_ptr<RecordingResponder> route(const std::string& name, Json args, shell::ManagedState* state = nullptr) {
    auto responder = std::make_shared<RecordingResponder>();
    shell::Call call;
    call.command = name;
    call.args = std::move(args);
    call.responder = responder;
    // Only an object holding a __channel key becomes the fixture's channel; anything else gives
    // nullptr.
    call.open_channel = [this](const Json& value) -> core::ChannelPtr {
      if (value.is_object() && value.contains("__channel")) return channel_;
      return nullptr;
    };
    // A non-null state replaces the fixture's state for this call alone. A false return means no
    // table entry matched, and no answer will come.
    if (!route_command(rt_, state != nullptr ? *state : state_, std::move(call), table_)) return nullptr;
    return responder;
  }

  RecordingResponder::Answer answer_of(const std::string& name, Json args, shell::ManagedState* state = nullptr) {
    auto responder = route(name, std::move(args), state);
    // Records a test failure and returns a rejected answer whose value names the problem, so the
    // caller's EXPECTs fail instead of touching a null responder.
    if (responder == nullptr) {
      ADD_FAILURE() << name << " was not handled";
      return {false, Json("not handled"), {}};
    }
    auto answer = responder->wait();
    if (!answer) {
      ADD_FAILURE() << name << " was never answered";
      return {false, Json("never answered"), {}};
    }
    return *answer;
  }

  core::Runtime rt_;
  shell::ManagedState state_;
  std::shared_ptr<core::WakeSignal> gate_ = core::WakeSignal::create();
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  // gate_ is declared before table_, and members initialise in declaration order, so test_table
  // receives a gate that already exists.
  CommandTable table_ = test_table(gate_);
};

TEST_F(RouterTest, NamesMatchExactly) {
  struct Case {
    const char* name;
    bool handled;
  };
  // Lookup is exact and case sensitive: surrounding spaces, a different case, a prefix and the
  // empty name are all left unhandled.
  const Case cases[] = {
      {"vdk_outbox_status", true},
      {"vdk_outbox_status ", false},
      {" vdk_outbox_status", false},
      {"VDK_OUTBOX_STATUS", false},
      {"Vdk_outbox_status", false},
      {"vdk_outbox_stat", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto responder = route(c.name, Json::object({{"args", Json::object()}}));
    EXPECT_EQ(responder != nullptr, c.handled) << '"' << c.name << '"';
    if (responder != nullptr) {
      // A handled name must also produce an answer, not just be accepted.
      EXPECT_TRUE(responder->wait().has_value());
    }
  }
  // A name with an embedded NUL byte is not the name before it.
  auto embedded = route(std::string("vdk_outbox_status\0x", 19), Json::object({{"args", Json::object()}}));
  // Built from a pointer and a length, the string is 19 bytes and keeps the NUL and the x. The
  // const char* constructor would stop at the NUL and give the handled name.
  EXPECT_EQ(embedded, nullptr);
}

TEST_F(RouterTest, UnhandledCallIsLeftUnanswered) {
  auto responder = std::make_shared<RecordingResponder>();
  // The two trailing members of Call are left empty; this test needs no channel hook.
  shell::Call call{"Vdk_outbox_list", Json::object(), responder, {}, {}};
  EXPECT_FALSE(route_command(rt_, state_, std::move(call), table_));
  // An unhandled call leaves the responder untouched. command_not_found only formats the message
  // for the missing name.
  EXPECT_EQ(responder->answer_count(), 0u);
  EXPECT_EQ(command_not_found("Vdk_outbox_list"), "Command Vdk_outbox_list not found");
}

TEST_F(RouterTest, CallsWithoutArgumentsRun) {
  // An empty "args" object is a value like any other.
  auto status = answer_of("vdk_outbox_status", Json::object({{"args", Json::object()}}));
  EXPECT_TRUE(status.resolved);
  EXPECT_EQ(status.value, (Json{{"args", Json::object()}, {"account", "acct-1"}}));

  // A command without JSON parameters runs whatever the argument value is.
  for (const Json& args : {Json::object(), Json(nullptr), Json::array({1, 2}), Json("x")}) {
    // The same answer comes back for an object, null, an array or a string.
    auto connection = answer_of("vdk_connection_state", args);
    EXPECT_TRUE(connection.resolved) << args.dump();
    EXPECT_EQ(connection.value, (Json{{"im", "online"}})) << args.dump();
  }
}

TEST_F(RouterTest, BadJsonParametersAreRejectedBeforeTheCommandRuns) {
  struct Case {
    const char* name;
    Json args;
    std::string rejection;
  };
  // Null arguments behave like an empty object, since both report the args key as missing. Each
  // case fails inside json_param, so no command body runs.
  const Case cases[] = {
      {"vdk_outbox_enqueue", Json::object(),
       "invalid args `args` for command `vdk_outbox_enqueue`: command vdk_outbox_enqueue missing required key args"},
      {"vdk_outbox_enqueue", Json(nullptr),
       "invalid args `args` for command `vdk_outbox_enqueue`: command vdk_outbox_enqueue missing required key args"},
      {"vdk_outbox_enqueue", Json{{"args", "x"}},
       "invalid args `args` for command `vdk_outbox_enqueue`: invalid type: string \"x\", expected struct EnqueueArgs"},
      {"vdk_outbox_enqueue", Json{{"args", Json::array()}},
       "invalid args `args` for command `vdk_outbox_enqueue`: invalid type: sequence, expected struct EnqueueArgs"},
      {"vdk_outbox_enqueue", Json{{"args", Json{{"conversation_id", "c"}}}},
       "invalid args `args` for command `vdk_outbox_enqueue`: missing field `channel`"},
      {"vdk_outbox_enqueue", Json{{"args", Json{{"channel", 5}, {"conversation_id", "c"}}}},
       "invalid args `args` for command `vdk_outbox_enqueue`: invalid type: integer `5`, expected a string"},
      {"set_api_key", Json{{"key", 5}},
       "invalid args `key` for command `set_api_key`: invalid type: integer `5`, expected a string"},
      {"set_api_key", Json{{"key", nullptr}},
       "invalid args `key` for command `set_api_key`: invalid type: null, expected a string"},
      {"set_api_key", Json{{"Key", "k"}},
       "invalid args `key` for command `set_api_key`: command set_api_key missing required key key"},
      // Parameters are obtained in declaration order: the first bad one is named.
      {"list_models", Json{{"anthropicToken", 1}},
       "invalid args `apiKey` for command `list_models`: command list_models missing required key apiKey"},
      {"list_models", Json{{"apiKey", "k"}, {"anthropicToken", 1}, {"provider", 2}},
       "invalid args `anthropicToken` for command `list_models`: invalid type: integer `1`, expected a string"},
      {"send_message_stream", Json{{"request", Json::object()}, {"onEvent", 7}},
       "invalid args `onEvent` for command `send_message_stream`: invalid type: integer `7`, expected a channel "
       "reference"},
  };
  for (const auto& c : cases) {
    auto answer = answer_of(c.name, c.args);
    EXPECT_FALSE(answer.resolved) << c.name << ' ' << c.args.dump();
    EXPECT_EQ(answer.value, Json(c.rejection)) << c.name << ' ' << c.args.dump();
  }
}

TEST_F(RouterTest, OptionalParametersTakeAbsentAndNullAsNone) {
  // The unknown key is ignored, and an absent optional and a null one both come back as null.
  auto bare = answer_of("list_models", Json{{"apiKey", "k"}, {"unknown", true}});
  EXPECT_TRUE(bare.resolved);
  EXPECT_EQ(bare.value, (Json{{"apiKey", "k"}, {"anthropicToken", nullptr}, {"provider", nullptr}}));

  auto full = answer_of("list_models", Json{{"apiKey", "k"}, {"anthropicToken", nullptr}, {"provider", "openai"}});
  EXPECT_TRUE(full.resolved);
  EXPECT_EQ(full.value, (Json{{"apiKey", "k"}, {"anthropicToken", nullptr}, {"provider", "openai"}}));
}

TEST_F(RouterTest, MissingManagedObjectIsRejectedNamingItsKey) {
  shell::ManagedState partial;
  partial.manage(std::make_shared<FakeOutboxState>());
  partial.manage(std::make_shared<FakeDrainRegistry>());
  // The transport registry is missing; the args are bad too, but come later.
  auto answer = answer_of("vdk_outbox_enqueue", Json::object(), &partial);
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, Json("state not managed for field `transportReg` on command `vdk_outbox_enqueue`. You must "
                               "register the state before using this command"));

  shell::ManagedState empty;
  // With nothing registered, the command's single managed lookup fails and names tracker.
  auto connection = answer_of("vdk_connection_state", Json::object(), &empty);
  EXPECT_FALSE(connection.resolved);
  EXPECT_EQ(connection.value, Json("state not managed for field `tracker` on command `vdk_connection_state`. You "
                                   "must register the state before using this command"));
}

TEST_F(RouterTest, CommandResultsAndErrorsAreJsonValues) {
  struct Case {
    const char* name;
    Json args;
    bool resolved;
    Json value;
  };
  // An error returned by a command rejects the call with the FakeError object as value. A void
  // success and an empty optional both resolve to null.
  const Case cases[] = {
      {"vdk_outbox_enqueue", Json{{"args", Json{{"channel", "im"}, {"conversation_id", "a:b"}}}}, true,
       Json{{"account", "acct-1"}, {"channel", "im"}}},
      {"vdk_outbox_enqueue", Json{{"args", Json{{"channel", "im"}, {"conversation_id", ""}}}}, false,
       Json{{"kind", "InvalidArgument"}, {"detail", "conversation_id must be non-empty"}}},
      {"set_api_key", Json{{"key", "k"}}, true, Json(nullptr)},
      {"set_api_key", Json{{"key", "refused"}}, false, Json{{"kind", "keychain"}, {"detail", "store refused"}}},
      {"get_api_key", Json::object(), true, Json(nullptr)},
  };
  for (const auto& c : cases) {
    auto answer = answer_of(c.name, c.args);
    EXPECT_EQ(answer.resolved, c.resolved) << c.name << ' ' << c.args.dump();
    EXPECT_EQ(answer.value, c.value) << c.name << ' ' << c.args.dump();
  }
}

// Records reach the responder as text with their fields in declaration order;
// values built as Json keep their keys in byte order.
TEST_F(RouterTest, RecordsAreAnsweredInDeclarationOrder) {
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  // Plain Json results and a void success also arrive as text, here with sorted keys and as null.
  const Case cases[] = {
      {"record", Json::object(), R"({"zeta":"z","alpha":7,"mid":null})"},
      {"records", Json::object(), R"([{"zeta":"a","alpha":1,"mid":"m"},{"zeta":"b","alpha":2,"mid":null}])"},
      {"maybe_record", Json::object(), R"({"zeta":"q","alpha":3,"mid":"x"})"},
      {"form_records", Json::object(), R"([{"second":2,"first":1}])"},
      // Only a byte-ordered form exists: it is kept as it is.
      {"plain_record", Json::object(), R"({"alpha":1,"zeta":"z"})"},
      {"vdk_outbox_enqueue", Json{{"args", Json{{"channel", "im"}, {"conversation_id", "a:b"}}}},
       R"({"account":"acct-1","channel":"im"})"},
      {"set_api_key", Json{{"key", "k"}}, "null"},
  };
  for (const auto& c : cases) {
    auto answer = answer_of(c.name, c.args);
    EXPECT_TRUE(answer.resolved) << c.name;
    EXPECT_EQ(answer.text, c.text) << c.name;
  }
}

TEST_F(RouterTest, ChannelParameterReachesTheCommand) {
  auto answer =
      answer_of("send_message_stream", Json{{"request", Json{{"q", 1}}}, {"onEvent", Json{{"__channel", 3}}}});
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.value, Json("closed"));
  // Holding mu_ keeps the read from overlapping a send.
  std::lock_guard lock(channel_->mu_);
  ASSERT_EQ(channel_->messages.size(), 1u);
  EXPECT_EQ(channel_->messages[0], (Json{{"echo", Json{{"q", 1}}}}));
}

TEST_F(RouterTest, ConcurrentCallsAreAnsweredIndependently) {
  // The first call waits for the gate; the second overtakes it and is answered
  // while the first is still running.
  auto slow = route("keychain_get_item", Json{{"key", "slow"}});
  auto fast = route("keychain_get_item", Json{{"key", "fast"}});
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(fast, nullptr);
  auto fast_answer = fast->wait();
  ASSERT_TRUE(fast_answer.has_value());
  EXPECT_EQ(fast_answer->value, Json("fast"));
  EXPECT_EQ(slow->answer_count(), 0u);

  // Releases the suspended slow call. Afterwards each responder must hold exactly one answer.
  gate_->notify();
  auto slow_answer = slow->wait();
  ASSERT_TRUE(slow_answer.has_value());
  EXPECT_TRUE(slow_answer->resolved);
  EXPECT_EQ(slow_answer->value, Json("slow"));
  EXPECT_EQ(slow->answer_count(), 1u);
  EXPECT_EQ(fast->answer_count(), 1u);
}

TEST_F(RouterTest, ThrowingCommandStillAnswersTheCall) {
  // The exception's message is wrapped with the command name, and the call is rejected rather than
  // left unanswered.
  auto answer = answer_of("throws", Json::object());
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, Json("command `throws` failed: boom"));
}

// The production table: the session and credential commands route, and their
// parameters are checked before any command code runs.
TEST(ProductionRouter, SessionAndCredentialCommandsRoute) {
  const char* routed[] = {"vdk_set_session_context",
                          "vdk_clear_session_context",
                          "keychain_get_item",
                          "keychain_set_item",
                          "keychain_remove_item",
                          "get_api_key",
                          "set_api_key",
                          "delete_api_key",
                          "get_anthropic_token",
                          "set_anthropic_token",
                          "delete_anthropic_token",
                          "get_openai_token",
                          "set_openai_token",
                          "delete_openai_token"};
  // Names are matched exactly against the production table, as in the test table. The last two
  // checks differ only in case or by a trailing space.
  for (const char* name : routed) EXPECT_TRUE(command_table().contains(name)) << name;
  EXPECT_FALSE(command_table().contains("Get_api_key"));
  EXPECT_FALSE(command_table().contains("get_api_key "));

  struct Case {
    const char* name;
    Json args;
    std::string rejection;
  };
  const std::string no_state = "You must register the state before using this command";
  // With an empty ManagedState the session commands fail on their managed state, while the
  // credential commands fail on their parameters. Either way the answer is a rejection.
  // set_anthropic_token is given key instead of token, so token is reported missing.
  const Case cases[] = {
      {"vdk_set_session_context", Json::object(),
       "state not managed for field `state` on command `vdk_set_session_context`. " + no_state},
      {"vdk_clear_session_context", Json(nullptr),
       "state not managed for field `state` on command `vdk_clear_session_context`. " + no_state},
      {"keychain_get_item", Json::object(),
       "invalid args `key` for command `keychain_get_item`: command keychain_get_item missing required key key"},
      {"keychain_set_item", Json{{"key", "supabase_session"}},
       "invalid args `value` for command `keychain_set_item`: command keychain_set_item missing required key value"},
      {"keychain_remove_item", Json{{"key", Json::array()}},
       "invalid args `key` for command `keychain_remove_item`: invalid type: sequence, expected a string"},
      {"set_api_key", Json{{"key", 5}},
       "invalid args `key` for command `set_api_key`: invalid type: integer `5`, expected a string"},
      {"set_anthropic_token", Json{{"key", "t"}},
       "invalid args `token` for command `set_anthropic_token`: command set_anthropic_token missing required key "
       "token"},
      {"set_openai_token", Json{{"token", nullptr}},
       "invalid args `token` for command `set_openai_token`: invalid type: null, expected a string"},
  };
  core::Runtime rt;
  shell::ManagedState empty;
  for (const auto& c : cases) {
    auto responder = std::make_shared<RecordingResponder>();
    // Every name must be handled, or no answer would ever come and wait would stall until its
    // limit.
    ASSERT_TRUE(route_command(rt, empty, shell::Call{c.name, c.args, responder, {}, {}}, command_table())) << c.name;
    auto answer = responder->wait();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_FALSE(answer->resolved) << c.name;
    EXPECT_EQ(answer->value, Json(c.rejection)) << c.name;
  }
}

// A round trip through the real credential commands and a secret service of
// this test's own: the item's name is the program's, which other tests (and a
// developer's own session) use too.
TEST(ProductionRouter, CredentialCommandsRunThroughTheRouter) {
  const auto keyring = heathstall::test::use_private_secret_service();
  // Stops the test at once, printing the reason, if the private secret service cannot be set up.
  ASSERT_TRUE(keyring) << keyring.error();
  core::Runtime rt;
  shell::ManagedState empty;
  // Routes one call and waits. A call that is never answered becomes a rejected answer, so the
  // EXPECTs that follow fail with a readable value.
  auto call = [&](const char* name, Json args) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(route_command(rt, empty, shell::Call{name, std::move(args), responder, {}, {}}, command_table()))
        << name;
    auto answer = responder->wait();
    return answer.value_or(RecordingResponder::Answer{false, Json("never answered"), {}});
  };
  // Set, read back, delete and read again. After the delete the token reads as null, the same as a
  // token that was never set.
  auto set = call("set_openai_token", Json{{"token", "router-test-token"}});
  EXPECT_TRUE(set.resolved) << set.value.dump();
  EXPECT_EQ(set.value, Json(nullptr));
  auto got = call("get_openai_token", Json::object());
  EXPECT_TRUE(got.resolved) << got.value.dump();
  EXPECT_EQ(got.value, Json("router-test-token"));
  auto removed = call("delete_openai_token", Json::object());
  EXPECT_TRUE(removed.resolved) << removed.value.dump();
  auto gone = call("get_openai_token", Json::object());
  EXPECT_TRUE(gone.resolved) << gone.value.dump();
  EXPECT_EQ(gone.value, Json(nullptr));
}

}  // namespace
}  // namespace heathstall::lib
