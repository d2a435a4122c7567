// Server-sent-event reading of the streaming chat command: throughput of the
// reader over a recorded 1 MB stream fed in network-sized chunks, and the
// native cost from a chunk's last byte to its event being handed to the
// channel.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/sse.hpp"
#include "core/channel.hpp"

namespace {

using heathstall::commands::SseReader;
using heathstall::commands::StreamEvent;

std::string delta_block(std::size_t i) {
  static const char* words[] = {"The ", "quick ", "brown ", "fox ", "jumps ", "über ", "the ", "lazy ", "dog. ",
                                "Ünïcødé ", "→ ", "\\\"quoted\\\" ", "line\\n", "€ "};
  std::string text = std::string(words[i % 14]) + words[(i * 7 + 3) % 14];
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
         "\"text_delta\",\"text\":\"" +
         text + "\"}}\n\n";
}

std::string openai_block(std::size_t i) {
  return "data: {\"id\":\"chatcmpl-9x\",\"object\":\"chat.completion.chunk\",\"created\":1730000000,\"model\":"
         "\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token " +
         std::to_string(i) + " \"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
}

// A recorded-looking Anthropic stream of about 1 MB.
const std::string& anthropic_stream() {
  static const std::string stream = [] {
    std::string s =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
        "\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\",\"content\":[],\"stop_reason\":null,"
        "\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n"
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
        "{\"type\":\"text\",\"text\":\"\"}}\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n";
    for (std::size_t i = 0; s.size() < 1'000'000; ++i) s += delta_block(i);
    s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
         "\"usage\":{\"output_tokens\":15}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return s;
  }();
  return stream;
}

const std::string& openai_stream() {
  static const std::string stream = [] {
    std::string s;
    for (std::size_t i = 0; s.size() < 1'000'000; ++i) s += openai_block(i);
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

void feed_stream(benchmark::State& state, const std::string& stream) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<StreamEvent> events;
  std::size_t count = 0;
  for (auto _ : state) {
    SseReader reader;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      auto fed = reader.feed(std::string_view(stream).substr(i, chunk), events);
      benchmark::DoNotOptimize(fed);
      count += events.size();
      events.clear();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(count) / static_cast<double>(state.iterations()));
}

void BM_SseAnthropic(benchmark::State& state) { feed_stream(state, anthropic_stream()); }
void BM_SseOpenAi(benchmark::State& state) { feed_stream(state, openai_stream()); }
BENCHMARK(BM_SseAnthropic)->Arg(1)->Arg(64)->Arg(16 * 1024);
BENCHMARK(BM_SseOpenAi)->Arg(1)->Arg(64)->Arg(16 * 1024);

// Counts what it is handed; stands for the bridge's channel without its
// round trip to the page.
class CountingChannel final : public heathstall::core::Channel {
 public:
  bool send(const heathstall::core::Json&) override {
    ++count;
    return true;
  }
  bool send_text(const std::string& text) override {
    bytes += text.size();
    ++count;
    return true;
  }
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// One network chunk that completes one block: from feeding its bytes to the
// event's JSON text being handed to the channel (what the command does in its
// stream callback). Arg 0: the block arrives whole; 1: it arrives in two
// chunks and both are timed (an upper bound for the last chunk alone).
void BM_ChunkToChannel(benchmark::State& state) {
  const bool split = state.range(0) == 1;
  const std::string block = delta_block(5);
  const std::string_view first = std::string_view(block).substr(0, block.size() / 2);
  const std::string_view last = std::string_view(block).substr(block.size() / 2);
  CountingChannel channel;
  SseReader reader;
  std::vector<StreamEvent> events;
  for (auto _ : state) {
    if (split) (void)reader.feed(first, events);
    (void)reader.feed(split ? last : std::string_view(block), events);
    for (const auto& e : events) channel.send_text(e.to_json_text());
    events.clear();
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(channel.count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkToChannel)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
