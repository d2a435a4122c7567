// Shared set-up of the tests of rows per person and of kept AI replies: access
// tokens that name a user, a data API on 127.0.0.1 whose listener can be
// closed and opened again on the same port (and that stores message rows by
// id, as the service's table does), and a delivery fixture whose session
// context points the AI endpoint at the fixture's service and the data API at
// that server.
//
// Threading: as delivery_fixture.hpp; the data API takes calls on its
// server's threads, under its own mutex.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery_fixture.hpp"
#include "outbox/commands.hpp"
#include "outbox/store.hpp"
#include "platform/clock.hpp"
#include "support/wait.hpp"

namespace heathstall::outbox::test {

inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// An unsigned access token as the sign-in service's, whose claims name `user`;
// `nonce` tells apart two tokens of one user.
inline std::string token_for(const std::string& user, int nonce = 0) {
  const core::Json claims{
      {"sub", user}, {"exp", platform::now_unix_seconds() + 3600}, {"role", "authenticated"}, {"n", nonce}};
  return base64url(R"({"alg":"ES256","typ":"JWT"})") + "." + base64url(claims.dump()) + ".c2ln";
}

// One request the data API took.
struct DataRequest {
  std::string method;
  std::string path;
  std::string query;  // "id=eq.{uuid}" of a delete
  std::string authorization;
  std::string body;
  core::Json json() const { return core::Json::parse(body); }
};

// The data API's message table on 127.0.0.1: a POST of a row with an id
// stored already answers 409 with the unique violation of that id, as the
// service's table does; a DELETE answers 204. `fault` may answer a request otherwise
// (a status other than 0; `store` says whether the row is stored all the
// same). close() closes the listener; open() listens again on the same port.
class DataApi {
 public:
  using Fault = std::function<int(const DataRequest&, bool& store)>;

  DataApi() { open(); }
  ~DataApi() { close(); }
  DataApi(const DataApi&) = delete;
  DataApi& operator=(const DataApi&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void open() {
    std::lock_guard lock(server_mu_);
    if (server_) return;
    server_ = std::make_unique<httplib::Server>();
    // One request per connection: closing the listener never waits for an idle one.
    server_->set_keep_alive_max_count(1);
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle("POST", req, res); });
    server_->Delete(".*", [this](const httplib::Request& req, httplib::Response& res) { handle("DELETE", req, res); });
    if (port_ == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
      ASSERT_TRUE(server_->bind_to_port("127.0.0.1", port_));
    }
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void close() {
    std::lock_guard lock(server_mu_);
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  // Forgets the requests taken (the stored rows stay).
  void clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  void set_fault(Fault fault) {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
  }
  // The body of the fault's answers (none by default).
  void set_fault_body(std::function<std::string(const DataRequest&)> body) {
    std::lock_guard lock(mu_);
    fault_body_ = std::move(body);
  }
  std::vector<DataRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The rows stored, in the order they were stored.
  std::vector<core::Json> stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }
  std::vector<DataRequest> deletes() const {
    std::lock_guard lock(mu_);
    std::vector<DataRequest> out;
    for (const auto& r : requests_)
      if (r.method == "DELETE") out.push_back(r);
    return out;
  }
  bool wait_stored(std::size_t n) {
    return heathstall::test::wait_until([&] { return stored().size() >= n; }, kPatience);
  }
  bool wait_requests(std::size_t n) {
    return heathstall::test::wait_until([&] { return requests().size() >= n; }, kPatience);
  }

 private:
  void handle(const char* method, const httplib::Request& req, httplib::Response& res) {
    DataRequest seen{method, req.path, "", req.get_header_value("Authorization"), req.body};
    for (const auto& [k, v] : req.params) seen.query += (seen.query.empty() ? "" : "&") + k + "=" + v;
    std::lock_guard lock(mu_);
    requests_.push_back(seen);
    bool store = false;
    if (fault_) {
      if (const int status = fault_(seen, store); status != 0) {
        if (store) store_row(seen);
        res.status = status;
        if (fault_body_) res.set_content(fault_body_(seen), "application/json");
        return;
      }
    }
    if (seen.method == "DELETE") {
      res.status = 204;
      return;
    }
    if (!store_row(seen)) {
      // As PostgREST passes the engine's error on.
      res.status = 409;
      const core::Json error{{"code", "23505"},
                             {"details", "Key (id)=(" + seen.json().at("id").get<std::string>() + ") already exists."},
                             {"hint", nullptr},
                             {"message", "duplicate key value violates unique constraint \"desktop_messages_pkey\""}};
      res.set_content(error.dump(), "application/json");
      return;
    }
    res.status = 201;
  }

  // False when a row with the same id is stored already.
  bool store_row(const DataRequest& seen) {
    auto row = core::Json::parse(seen.body, nullptr, false);
    if (row.is_object() && row.contains("id")) {
      if (!ids_.insert(row.at("id").dump()).second) return false;
    }
    stored_.push_back(row);
    return true;
  }

  std::mutex server_mu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Fault fault_;
  std::function<std::string(const DataRequest&)> fault_body_;
  std::vector<DataRequest> requests_;
  std::vector<core::Json> stored_;
  std::set<std::string> ids_;
};

// The delivery fixture with people: contexts set with tokens that name a
// user, the AI endpoint at the fixture's service, the data API at `data_`.
class PersonTest : public DeliveryTest {
 protected:
  static constexpr const char* kUserA = "11111111-1111-4111-8111-111111111111";
  static constexpr const char* kUserB = "22222222-2222-4222-8222-222222222222";

  void TearDown() override {
    core::log::set_plain_sink({});
    DeliveryTest::TearDown();
  }

  // The session context as the page sets it (the command, with its wake-up).
  void sign_in(const std::string& token, const std::string& account = kAccount) {
    auto set = runtime_.block_on(vdk_set_session_context(state_, account, token, service_.base_url(), data_.url()));
    ASSERT_TRUE(set) << set.error().display();
  }
  void sign_out() { ASSERT_TRUE(runtime_.block_on(vdk_clear_session_context(state_))); }

  // The context of the person the token names, without a wake-up (so that
  // rows can be stored before any drain looks).
  void become(const std::string& token, const std::string& account = kAccount) {
    state_->set_session(account, token, service_.base_url(), data_.url());
  }

  // Stores a row as the enqueue command does, without waking its drain.
  EnqueueResult enqueue_quietly(const std::string& channel, const std::string& conversation, core::Json payload,
                                std::optional<core::Json> metadata = std::nullopt) {
    EnqueueArgs args{channel, conversation, kAccount, std::move(payload), std::move(metadata)};
    auto r = runtime_.block_on(vdk_outbox_enqueue(state_, nullptr, transports_, std::move(args)));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : EnqueueResult{};
  }

  // The AI requests the service took.
  std::size_t ai_requests() const { return service_.requests_to(kAiProxyPath).size(); }
  std::int64_t kept_replies() { return query_int("SELECT COUNT(*) FROM outbox_replies"); }

  // Warnings of the plain log, from now on.
  void capture_warnings() {
    core::log::set_plain_sink([this](core::log::Level level, std::string_view, std::string_view line) {
      std::lock_guard lock(log_mu_);
      if (level == core::log::Level::Warn) warnings_.emplace_back(line);
    });
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(log_mu_);
    return warnings_;
  }
  std::size_t warnings_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& w : warnings())
      if (w.find(text) != std::string::npos) ++n;
    return n;
  }

  DataApi data_;
  std::mutex log_mu_;
  std::vector<std::string> warnings_;
};

}  // namespace heathstall::outbox::test
