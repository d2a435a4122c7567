// The setup hook: the start-up recovery and its records, the sweep of pending
// conversations, and whole runs of the hook on a real shell under Xvfb (outbox
// disabled and ready, closing the main window with and without a tray icon, the emitter's refusal record).
#include "lib/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "lib/router.hpp"
#include "outbox/connection.hpp"
#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "outbox/sqlite.hpp"
#include "platform/credential_store.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/events.hpp"
#include "support/private_secret_service.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"

namespace heathstall::lib {
namespace {

using namespace std::chrono_literals;
using core::Json;
using core::log::Level;

// One captured log line. Defaulted equality compares level, target and text, so a whole vector of
// records can be checked with a single EXPECT_EQ.
struct Record {
  Level level;
  std::string target;
  std::string text;
  friend bool operator==(const Record&, const Record&) = default;
};

// Each test gets temporary roaming and local folders, an in-memory credential store and a log sink
// that copies every plain line into records_. TearDown puts back the XDG folders and a fresh
// memory store.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_roaming(tmp_.path() / "roaming");
    platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
    // Each line is appended under mu_, the same lock outbox_records and clear_records take, so a
    // read never overlaps an append.
    core::log::set_plain_sink([this](Level level, std::string_view target, std::string_view line) {
      std::lock_guard lock(mu_);
      records_.push_back(Record{level, std::string(target), std::string(line)});
    });
  }
  void TearDown() override {
    // The sink is detached first because its lambda captures this, and the fixture is destroyed
    // after TearDown.
    core::log::set_plain_sink({});
    platform::set_known_folders(std::make_shared<platform::XdgKnownFolders>());
    platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
  }
  // Only the roaming folder is replaced; the local folder always stays inside tmp_.
  void use_roaming(const std::filesystem::path& roaming) {
    platform::set_known_folders(std::make_shared<platform::FixedKnownFolders>(roaming, tmp_.path() / "local"));
  }
  // The records whose text starts with "[outbox] ".
  std::vector<Record> outbox_records() {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_)
      if (r.text.starts_with("[outbox] ")) out.push_back(r);
    return out;
  }
  void clear_records() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

  // A pool of at most two connections; every other setting keeps its default.
  static outbox::PoolSettings small_pool() {
    outbox::PoolSettings s;
    s.max_size = 2;
    return s;
  }
  // Leases one connection and runs the batch on it. A failed ASSERT records the failure and
  // returns only from this helper, not from the calling test.
  static void exec(outbox::OutboxPool& pool, const std::string& sql) {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    auto done = lease->connection().execute_batch(sql);
    ASSERT_TRUE(done) << done.error().display();
  }
  static std::string row(const std::string& id, const std::string& channel, const std::string& conversation,
                         const std::string& state) {
    // Builds one INSERT with a fixed account, a fixed blob payload, enqueued_at and not_before of
    // 1, and a very large expires_at. The id, channel, conversation and state are spliced into the
    // SQL text as quoted literals.
    return "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, state, "
           "expires_at) VALUES ('" +
           id + "', '" + channel + "', '" + conversation + "', 'acct', x'7b7d', 1, 1, '" + state + "', 9999999999999);";
  }

  test::TempDir tmp_;
  std::mutex mu_;
  std::vector<Record> records_;
};

// Three in_flight rows on three channels plus one pending row. Recovery resets and counts only the
// three, so the Info line reads 3.
TEST_F(SetupTest, RecoveryCountsAreRecordedOnlyWhenRowsWereReset) {
  auto opened = outbox::open_outbox_pool(small_pool());
  ASSERT_TRUE(opened) << opened.error().display();
  exec(**opened, row("r1", "ai", "c1", "in_flight") + row("r2", "im", "c2", "in_flight") +
                     row("r3", "chat", "c3", "in_flight") + row("r4", "ai", "c1", "pending"));
  std::shared_ptr<outbox::OutboxPool> pool = *opened;

  // recover_opened_outbox takes the already-opened pool and returns a ready status that holds that
  // same pool.
  auto status = recover_opened_outbox(pool);
  EXPECT_TRUE(status.is_ready());
  EXPECT_EQ(status.pool(), pool);
  EXPECT_EQ(outbox_records(), (std::vector<Record>{{Level::Info, "heathstall_desktop_lib",
                                                    "[outbox] recovery reset 3 in_flight rows to pending"}}));

  clear_records();
  // A second pass finds nothing in_flight, so it stays ready and writes no record at all.
  EXPECT_TRUE(recover_opened_outbox(pool).is_ready());
  EXPECT_EQ(outbox_records(), std::vector<Record>{});  // nothing was left in flight

  // A failing recovery keeps the outbox ready.
  exec(*pool, "DROP TABLE outbox;");
  clear_records();
  // With the table dropped the sweep fails. The status is still ready and the failure is one Warn
  // line.
  auto broken = recover_opened_outbox(pool);
  EXPECT_TRUE(broken.is_ready());
  auto records = outbox_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_THAT(records[0].text, ::testing::StartsWith("[outbox] recovery sweep failed: "));
}

// A pool that failed to open gives a disabled status. Its text is the error's display(), and the
// Warn line carries the same text.
TEST_F(SetupTest, AnOutboxThatCannotOpenIsDisabledWithTheErrorsText) {
  const auto error = outbox::VdkOutboxError::io("data_dir unavailable");
  auto status = recover_opened_outbox(std::unexpected(error));
  EXPECT_FALSE(status.is_ready());
  EXPECT_EQ(status.disabled_text(), error.display());
  EXPECT_EQ(outbox_records(),
            (std::vector<Record>{{Level::Warn, "heathstall_desktop_lib",
                                  "[outbox] provisioning failed, outbox disabled: " + error.display()}}));
}

// What the recording kick received. Transport and write-back are kept as raw pointers, so the test
// can tell which member of the registry each drain was handed.
struct Kick {
  outbox::Channel channel;
  std::string conversation_id;
  const outbox::OutboxTransport* transport;
  const outbox::AiWriteback* writeback;
  friend bool operator==(const Kick&, const Kick&) = default;
};

TEST_F(SetupTest, TheSweepKicksOneDrainPerKnownChannelAndConversation) {
  // A table of the sweep's columns without the schema's checks, so that rows
  // the product can no longer write (an unknown channel text, a number as the
  // conversation) are there to be skipped.
  auto pool = outbox::build_pool(tmp_.path() / "sweep.sqlite", "sweep-key", small_pool());
  // build_pool opens the file with the given key but does not create the outbox tables; the next
  // batch creates them.
  ASSERT_TRUE(pool) << pool.error().display();
  exec(**pool,
       "CREATE TABLE outbox (id TEXT PRIMARY KEY, channel, conversation_id, state TEXT NOT NULL); CREATE TABLE "
       "outbox_replies (row_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL);");

  core::Runtime rt;
  // A ready state over this pool feeds the transport registry, which is where the expected
  // transport and write-back pointers come from.
  auto state = std::make_shared<outbox::OutboxState>(outbox::OutboxStatus::ready(*pool));
  auto client = std::make_shared<core::HttpClient>(rt);
  auto transports = outbox::make_transport_registry(client, state);

  std::vector<Kick> kicks;
  // Stands in for starting a drain by recording each call. The conversation id arrives by value
  // and is moved into the record.
  DrainKick record = [&kicks](outbox::Channel channel, std::string conversation_id,
                              const std::shared_ptr<outbox::OutboxTransport>& transport,
                              const std::shared_ptr<outbox::AiWriteback>& writeback) {
    kicks.push_back(Kick{channel, std::move(conversation_id), transport.get(), writeback.get()});
  };

  // No pending rows: nothing is kicked.
  exec(**pool, "INSERT INTO outbox VALUES ('d1', 'ai', 'c9', 'in_flight'), ('d2', 'im', 'c9', 'failed_terminal');");
  // in_flight and failed_terminal rows are not pending, so no pair is read and no kick is made.
  EXPECT_EQ(kick_pending_drains(**pool, *transports, record), std::vector<PendingPair>{});
  EXPECT_EQ(kicks, std::vector<Kick>{});

  // Traced: r1 and r2 collapse into one pair (ai, c1). r3 and r4 give two pairs on c2. 'AI' and
  // 'im ' come back as pairs but match no channel text, so they are not kicked. r7's numeric
  // conversation is dropped entirely. 'PENDING' does not match the exact state text.
  exec(**pool,
       "INSERT INTO outbox VALUES ('r1', 'ai', 'c1', 'pending'), ('r2', 'ai', 'c1', 'pending'), "
       "('r3', 'im', 'c2', 'pending'), ('r4', 'chat', 'c2', 'pending'), ('r5', 'AI', 'c3', 'pending'), "
       "('r6', 'im ', 'c3', 'pending'), ('r7', 'im', 42, 'pending'), ('r8', 'ai', 'c4', 'PENDING');");
  // An AI reply kept for its write-back: its conversation's "ai" drain writes it.
  exec(**pool, "INSERT INTO outbox_replies VALUES ('k1', 'c5'), ('k2', 'c1');");
  // The kept reply for c5 adds the pair (ai, c5). The reply for c1 adds nothing, since (ai, c1) is
  // already a pair.
  auto pairs = kick_pending_drains(**pool, *transports, record);
  EXPECT_THAT(pairs, ::testing::UnorderedElementsAre(PendingPair{"ai", "c1"}, PendingPair{"im", "c2"},
                                                     PendingPair{"chat", "c2"}, PendingPair{"AI", "c3"},
                                                     PendingPair{"im ", "c3"}, PendingPair{"ai", "c5"}));
  // Only ai drains get the write-back; im and chat drains get a null one.
  EXPECT_THAT(kicks, ::testing::UnorderedElementsAre(
                         Kick{outbox::Channel::Ai, "c1", transports->ai.get(), transports->writeback.get()},
                         Kick{outbox::Channel::Im, "c2", transports->im.get(), nullptr},
                         Kick{outbox::Channel::Chat, "c2", transports->chat.get(), nullptr},
                         Kick{outbox::Channel::Ai, "c5", transports->ai.get(), transports->writeback.get()}));
  // Kicks follow the order of the pairs read.
  std::vector<std::string> kicked_order, pair_order;
  for (const auto& k : kicks)
    kicked_order.push_back(k.conversation_id + "/" + std::string(outbox::channel_text(k.channel)));
  // Pairs whose channel text is unknown are dropped before the comparison, because they were never
  // kicked.
  for (const auto& p : pairs)
    if (outbox::channel_from_text(p.channel)) pair_order.push_back(p.conversation_id + "/" + p.channel);
  EXPECT_EQ(kicked_order, pair_order);

  // Without the table the statement cannot be prepared: nothing, silently.
  exec(**pool, "DROP TABLE outbox;");
  kicks.clear();
  clear_records();
  // Preparing the statement fails: an empty result, no kicks and no log line.
  EXPECT_EQ(kick_pending_drains(**pool, *transports, record), std::vector<PendingPair>{});
  EXPECT_EQ(kicks, std::vector<Kick>{});
  EXPECT_EQ(outbox_records(), std::vector<Record>{});
  // The runtime is stopped while the HTTP client and transports built on it are still alive.
  rt.shutdown();
}

// The product probes every 10 s; only a session driven by automation may
// shorten it, and only to a sane whole number of milliseconds.
TEST(ConnectionMonitorOptions, TheProbeIntervalIsShortenedOnlyUnderAutomation) {
  // Traced: only automation exactly "1" together with an interval of plain digits from 10 to 10000
  // takes effect, so "10" gives 10 ms. "9" and "10001" fall just outside the range. A sign, a
  // space, a suffix, an empty text or a value that overflows all fall back to 10 s.
  const struct {
    const char* automation;
    const char* interval;
    std::chrono::milliseconds expected;
  } cases[] = {
      {nullptr, nullptr, 10'000ms},
      {nullptr, "200", 10'000ms},
      {"0", "200", 10'000ms},
      {"yes", "200", 10'000ms},
      {"1", nullptr, 10'000ms},
      {"1", "200", 200ms},
      {"1", "10", 10ms},
      {"1", "10000", 10'000ms},
      {"1", "9", 10'000ms},
      {"1", "10001", 10'000ms},
      {"1", "-5", 10'000ms},
      {"1", "", 10'000ms},
      {"1", "200ms", 10'000ms},
      {"1", " 200", 10'000ms},
      {"1", "99999999999999999999", 10'000ms},
  };
  for (const auto& c : cases) {
    const auto options = connection_monitor_options(c.automation, c.interval);
    EXPECT_EQ(options.interval, c.expected)
        << (c.automation ? c.automation : "unset") << " / " << (c.interval ? c.interval : "unset");
    // Whatever the interval, the probe's timeout stays at 5 s.
    EXPECT_EQ(options.probe_timeout, 5'000ms) << "the probe's own limit stays";
  }
}

TEST(DrainOptions, TheRetryScheduleIsShortenedOnlyUnderAutomation) {
  // Same rule as the probe interval, with a percentage from 1 to 100. "0" and "101" are out of
  // range, and any text that is not plain digits keeps 100.
  const struct {
    const char* automation;
    const char* percent;
    std::uint32_t expected;
  } cases[] = {
      {nullptr, nullptr, 100}, {nullptr, "10", 100}, {"0", "10", 100},  {"1", nullptr, 100}, {"1", "10", 10},
      {"1", "1", 1},           {"1", "100", 100},    {"1", "0", 100},   {"1", "101", 100},   {"1", "-5", 100},
      {"1", "", 100},          {"1", "10%", 100},    {"1", " 10", 100},
  };
  for (const auto& c : cases) {
    const auto options = drain_options(c.automation, c.percent);
    EXPECT_EQ(options.retry_scale_pct, c.expected)
        << (c.automation ? c.automation : "unset") << " / " << (c.percent ? c.percent : "unset");
    // Only the retry scale can change; idle_time keeps its default and fixed_backoff stays off in
    // every case.
    EXPECT_EQ(options.idle_time, outbox::DrainOptions{}.idle_time);
    EXPECT_FALSE(options.fixed_backoff);
  }
}

TEST_F(SetupTest, TheEmitterLogsTheBussRefusalAndGoesOn) {
  shell::EventBus bus;
  outbox::OutboxState state(outbox::OutboxStatus::disabled("not opened"));
  // The aliasing constructor with an empty owner points at the stack-allocated bus without owning
  // it, so it is never deleted through this pointer.
  state.set_emitter(std::shared_ptr<core::EventEmitter>(std::shared_ptr<void>(), &bus));
  // A well-formed event name is accepted by the bus and produces no record.
  state.emit("outbox://delivered", Json{{"id", "x"}});
  EXPECT_EQ(outbox_records(), std::vector<Record>{});
  // A name containing a space is refused by the bus. emit logs the bus's own refusal text as a
  // Warn line and returns normally.
  state.emit("outbox delivered", Json::object());
  EXPECT_EQ(outbox_records(), (std::vector<Record>{{Level::Warn, "heathstall_desktop_lib",
                                                    "[outbox] emit outbox delivered failed: " +
                                                        shell::invalid_event_name("outbox delivered")}}));
}

// ---- Whole runs of the hook on a real shell.

class OneAnswer final : public shell::Responder {
 public:
  // Each answer replaces any earlier one, so the last answer given is the one wait returns.
  void resolve(const Json& value) override { record(true, value); }
  void reject(const Json& error) override { record(false, error); }
  // Waits at most 30 s. With no answer it returns {false, "never answered"}, so the comparison
  // fails instead of the test hanging.
  std::pair<bool, Json> wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return answer_.has_value(); });
    return answer_.value_or(std::pair<bool, Json>{false, Json("never answered")});
  }

 private:
  void record(bool resolved, const Json& value) {
    {
      std::lock_guard lock(mu_);
      answer_.emplace(resolved, value);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<bool, Json>> answer_;
};

// Runs the default GLib main context one step at a time without blocking, sleeping 1 ms between
// checks. Gives up after 60 s and returns false.
bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(1000);
  }
  return true;
}

// Runs the real setup hook on a shell built from the compiled configuration. Needs a display, so
// the test is skipped without one.
class SetupAppTest : public SetupTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    SetupTest::SetUp();
  }
  void TearDown() override {
    // The runtime the hook used is stopped before the app is destroyed, and only then are the base
    // fixture's folders and sink restored.
    rt_.shutdown();
    app_.reset();
    SetupTest::TearDown();
  }

  // Starting is what runs setup_app through the builder's hook, so provisioning records and
  // managed state exist as soon as this returns.
  void start_app() {
    build_app();
    ASSERT_TRUE(app_);
    auto started = app_->start();
    ASSERT_TRUE(started) << started.error();
  }

  // Every asset path gets the same fixed page, opening links does nothing, and web data lives
  // under tmp_. The hook runs setup_app on rt_, so tasks it starts belong to the fixture's
  // runtime.
  void build_app() {
    auto ctx = shell::generated_context(shell::compiled_config(), nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    shell::AppOptions options;
    options.asset_server = [](std::string_view) {
      return shell::ProtocolResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>setup</p>"};
    };
    options.opener = [](const std::string&) {};
    options.web_data_dir = tmp_.path() / "EBWebView";
    shell::AppBuilder builder;
    builder.options(std::move(options)).setup([this](shell::App& app) { return setup_app(app, rt_); });
    auto app = builder.build(std::move(*ctx));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  // Runs the program's main loop: shows the main window, waits for the tray
  // icon to be shown when `tray_host` is set, then closes the window. Once the
  // close has hidden it, the test ends the loop with status 7; the program's
  // own end gives its status. Fails the test when neither happens.
  int run_and_close(bool tray_host) {
    build_app();
    if (!app_) return -1;
    // Steps lives in this stack frame. The timeout reaches it by address, and it fires only inside
    // app_->run, which returns before the frame ends.
    struct Steps {
      shell::App* app;
      bool tray_host;
      bool closed = false;
      int ticks = 0;
    } steps{app_.get(), tray_host};
    g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* st = static_cast<Steps*>(data);
          shell::Window* main = st->app->window("main");
          // A tick is 10 ms, so 6000 ticks is about 60 s before the loop is forced to end with 99.
          if (++st->ticks > 6000) {  // the safety limit of a test that went wrong
            st->app->exit(99);
            return G_SOURCE_REMOVE;
          }
          if (main == nullptr) return G_SOURCE_CONTINUE;
          if (!st->closed) {
            auto tray = st->app->state().get<tray::Tray>();
            if (!main->is_visible()) {
              main->show();
              return G_SOURCE_CONTINUE;
            }
            // With a tray host, the window is closed only once the managed Tray exists and reports
            // its icon shown.
            if (st->tray_host && !(tray && tray->shown())) return G_SOURCE_CONTINUE;
            st->closed = true;
            main->close();
            return G_SOURCE_CONTINUE;
          }
          // If closing ends the program instead of hiding the window, run returns the program's
          // own status rather than 7.
          if (main->is_visible()) return G_SOURCE_CONTINUE;
          st->app->exit(7);
          return G_SOURCE_REMOVE;
        },
        &steps);
    auto status = app_->run();
    EXPECT_TRUE(status) << status.error();
    EXPECT_TRUE(steps.closed);
    return status ? *status : -1;
  }

  // Routes the command against the app's managed state, as the shell would, and blocks until the
  // responder has an answer.
  std::pair<bool, Json> call(const char* name, Json args) {
    auto responder = std::make_shared<OneAnswer>();
    EXPECT_TRUE(
        route_command(rt_, app_->state(), shell::Call{name, std::move(args), responder, {}, {}}, command_table()));
    return responder->wait();
  }

  core::Runtime rt_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(SetupAppTest, WithTheOutboxDisabledSessionAndConnectionCommandsWorkAndQueueCommandsAnswerDisabled) {
  use_roaming({});  // no roaming folder: the database cannot be opened
  start_app();
  ASSERT_TRUE(app_);

  // Opening the database fails, so provisioning logs exactly one line.
  auto records = outbox_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_THAT(records[0].text, ::testing::StartsWith("[outbox] provisioning failed, outbox disabled: "));
  // The error's text is cut out of the record so it can be compared with the disabled error the
  // queue commands return.
  const std::string disabled_text =
      records[0].text.substr(std::string("[outbox] provisioning failed, outbox disabled: ").size());

  auto& managed = app_->state();
  ASSERT_NE(managed.get<outbox::OutboxState>(), nullptr);
  EXPECT_NE(managed.get<outbox::DrainRegistry>(), nullptr);
  ASSERT_NE(managed.get<outbox::TransportRegistry>(), nullptr);
  EXPECT_NE(managed.get<outbox::TransportRegistry>()->writeback, nullptr);
  EXPECT_NE(managed.get<outbox::ConnectionTracker>(), nullptr);
  // With the outbox disabled the sweep never runs, so no drain is started.
  EXPECT_EQ(managed.get<outbox::DrainRegistry>()->drains_started(), 0u);

  // The connection commands still answer, with both channels offline.
  EXPECT_EQ(call("vdk_connection_state", Json(nullptr)),
            (std::pair<bool, Json>{true, {{"ai", "offline"}, {"im", "offline"}}}));
  EXPECT_EQ(call("vdk_set_session_context", Json{{"accountId", "acct"},
                                                 {"accessToken", "token"},
                                                 {"dataPlaneUrl", "http://127.0.0.1:9"},
                                                 {"supabaseUrl", "http://127.0.0.1:9"}}),
            (std::pair<bool, Json>{true, nullptr}));
  // Queue commands are rejected with a disabled error built from the same text as the start-up
  // record.
  EXPECT_EQ(call("vdk_outbox_purge_expired", Json(nullptr)),
            (std::pair<bool, Json>{false, outbox::VdkOutboxError::disabled(disabled_text).to_json()}));
  EXPECT_EQ(call("vdk_outbox_status", Json{{"args", Json::object()}}).first, false);
}

TEST_F(SetupAppTest, PendingConversationsGetDrains) {
  {
    // The pool is opened and closed in this block before start-up. Both use the same roaming
    // folder, so the app opens the same database with these rows.
    auto opened = outbox::open_outbox_pool(small_pool());
    ASSERT_TRUE(opened) << opened.error().display();
    exec(**opened, row("r1", "ai", "c1", "pending") + row("r2", "ai", "c1", "in_flight") +
                       row("r3", "im", "c2", "pending") + row("r4", "chat", "c3", "failed_terminal"));
  }
  // Start-up runs recovery, then the sweep. r2 goes back to pending next to r1, giving one pair
  // (ai, c1). r3 gives (im, c2). r4 is failed_terminal, so it is not pending.
  start_app();
  ASSERT_TRUE(app_);
  // The reaper's first pass runs beside the drains and may log its own line
  // by now; start-up itself logs only the recovery.
  auto startup_records = outbox_records();
  std::erase_if(startup_records, [](const Record& r) { return r.text.starts_with("[outbox] reaper "); });
  EXPECT_EQ(startup_records, (std::vector<Record>{{Level::Info, "heathstall_desktop_lib",
                                                   "[outbox] recovery reset 1 in_flight rows to pending"}}));
  auto registry = app_->state().get<outbox::DrainRegistry>();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->drains_started(), 2u);  // (ai, c1) and (im, c2)
  ASSERT_TRUE(app_->state().get<outbox::OutboxState>()->ready_pool());

}

// The two close tests each run on a session bus of their own: on the bus that
// all tests share, another test's tray icon would register with this test's
// watcher, and this test's watcher would be a tray host for the test that has
// none.
TEST_F(SetupAppTest, ClosingTheMainWindowHidesItWhileTheTrayIconIsShown) {
  const auto bus = test::use_private_secret_service();
  ASSERT_TRUE(bus) << bus.error();
  test::StatusNotifierWatcher watcher;
  // The watcher must own its bus name before the app starts, or the tray icon would have no host
  // to register with.
  ASSERT_TRUE(pump_until([&] { return watcher.owned(); }));
  EXPECT_EQ(run_and_close(/*tray_host=*/true), 7);  // hidden, the program going on
  // Exactly one item registered: this program's tray icon.
  EXPECT_EQ(watcher.registered_items(), 1);
  shell::Window* main = app_->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->is_visible());
  // Hiding keeps the window and its web view, so it can be shown again.
  EXPECT_NE(main->web_view(), nullptr);
  main->show();
  EXPECT_TRUE(pump_until([&] { return main->is_visible(); }));
}

TEST_F(SetupAppTest, ClosingTheMainWindowEndsTheProgramWhenNoTrayIconCanBringItBack) {
  const auto bus = test::use_private_secret_service();
  ASSERT_TRUE(bus) << bus.error();
  // The test's bus has no status-notifier watcher: a hidden window could not come back.
  EXPECT_EQ(run_and_close(/*tray_host=*/false), 0);
}

}  // namespace
}  // namespace heathstall::lib
