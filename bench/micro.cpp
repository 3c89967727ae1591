// Micro-benchmarks for the work `pelmark read` does for every line of a poll
// stream: splitting the stream into lines, decoding a line into a Message
// (ParseMessage, over the JSON decoder), and formatting the Message; and the
// simdjson interfaces the decoder could be built on, side by side.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "notify/line.h"
#include "notify/message.h"
#include "platform/json/json.h"
#include "platform/lines.h"

namespace {

// Lines as the server writes them, from a plain one-liner to a log dump.
const std::string kShortLine =
    R"({"id":"RqXKgtbOa2Q8","time":1735689601,"expires":1735732801,)"
    R"("event":"message","topic":"bench","message":"Cron job certbot-renew )"
    R"(on osk-build-07 exited with status 1"})";

const std::string kFullLine =
    R"({"id":"nyc7BFAZ8NRB","time":1735689614,"expires":1735732814,)"
    R"("event":"message","topic":"bench","title":"Build failed","message":)"
    R"("Build #43106 of tally failed\nhost: ulmar-gw\nstep: package\n  )"
    R"(error: expected 3 but got 4 in case_17\nsee the log for details",)"
    R"("priority":4,"tags":["warning","ci","🔥"],)"
    R"("click":"https://ci.example.org/job/tally/43106"})";

const std::string kForeignLine =
    R"({"id":"8VH1oF7JCqH7","time":1735689605,"expires":1735732805,)"
    R"("event":"message","topic":"bench","title":"Température","message":)"
    R"("ビルド 4711 が成功しました ✅ — Grüße aus München 🚀","priority":2,)"
    R"("tags":["tada"]})";

// About 2.7 kB: thirty log lines in one message.
const std::string& logDumpLine() {
  static const std::string line = [] {
    std::string text =
        R"({"id":"sEu23bmu9Wvn","time":1735689619,"expires":1735732819,)"
        R"("event":"message","topic":"bench","message":")";
    for (int i = 0; i < 30; ++i) {
      if (i > 0) text += "\\n";
      text += "2025-01-01T00:0" + std::to_string(i % 10) +
              ":17.123Z INFO  [worker-3] corvane processed 120 jobs in "
              "32ms queue=nightly-backup";
    }
    text += R"(","priority":5,"tags":["rotating_light"]})";
    return text;
  }();
  return line;
}

// A stream of at least 1 MiB of the lines above, each ended by a line feed,
// mostly short ones with a log dump every 50 lines, as in bench/gen.py.
const std::string& megabyteStream() {
  static const std::string stream = [] {
    std::string text;
    for (std::size_t i = 1; text.size() < (1u << 20); ++i) {
      if (i % 50 == 0) {
        text += logDumpLine();
      } else if (i % 7 == 0) {
        text += kFullLine;
      } else if (i % 8 == 0) {
        text += kForeignLine;
      } else {
        text += kShortLine;
      }
      text += '\n';
    }
    return text;
  }();
  return stream;
}

void BM_DecodeMessage(benchmark::State& state, const std::string& line) {
  platform::json::Decoder decoder;
  for (auto _ : state) {
    notify::Message message;
    if (!notify::ParseMessage(line, decoder, message)) {
      state.SkipWithError("not a message line");
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
}
BENCHMARK_CAPTURE(BM_DecodeMessage, short, kShortLine);
BENCHMARK_CAPTURE(BM_DecodeMessage, full, kFullLine);
BENCHMARK_CAPTURE(BM_DecodeMessage, foreign, kForeignLine);
BENCHMARK_CAPTURE(BM_DecodeMessage, log_dump, logDumpLine());
// Lines simdjson refuses on its own, which the decoder parses a second time
// from a repaired copy.
const std::string kHugeUnusedLine =
    kShortLine.substr(0, kShortLine.size() - 1) + R"(,"x":1e999})";
const std::string kLatin1Line =
    R"({"id":"8VH1oF7JCqH7","time":1735689605,"event":"message","topic":)"
    "\"bench\",\"title\":\"Temp\xE9rature\",\"message\":\"22 \xB0"
    "C\"}";
BENCHMARK_CAPTURE(BM_DecodeMessage, huge_unused_number, kHugeUnusedLine);
BENCHMARK_CAPTURE(BM_DecodeMessage, latin1_bytes, kLatin1Line);

void BM_Format(benchmark::State& state, const std::string& line) {
  notify::Message message;
  platform::json::Decoder decoder;
  if (!notify::ParseMessage(line, decoder, message)) {
    state.SkipWithError("not a message line");
    return;
  }
  for (auto _ : state) {
    std::string text = notify::Format(message);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Format, short, kShortLine);
BENCHMARK_CAPTURE(BM_Format, full, kFullLine);
BENCHMARK_CAPTURE(BM_Format, log_dump, logDumpLine());

// As `pelmark read` formats into a pipe: lines appended to one buffer that
// is emptied once it holds 64 KiB, so no line allocates.
void BM_FormatTo(benchmark::State& state, const std::string& line) {
  notify::Message message;
  platform::json::Decoder decoder;
  if (!notify::ParseMessage(line, decoder, message)) {
    state.SkipWithError("not a message line");
    return;
  }
  std::string out;
  out.reserve(1 << 17);
  for (auto _ : state) {
    notify::FormatTo(out, message);
    out += '\n';
    if (out.size() >= (1 << 16)) out.clear();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_FormatTo, short, kShortLine);
BENCHMARK_CAPTURE(BM_FormatTo, full, kFullLine);
BENCHMARK_CAPTURE(BM_FormatTo, log_dump, logDumpLine());

// Splits the 1 MiB stream handed over in pieces of state.range(0) bytes;
// 16 KiB is what libcurl usually hands its write callback.
void BM_LineSplitter(benchmark::State& state) {
  const std::string_view stream = megabyteStream();
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t count = 0;
  for (auto _ : state) {
    platform::LineSplitter lines(64 * 1024, 1024 * 1024);
    count = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      platform::Status fed =
          lines.Feed(stream.substr(at, piece),
                     [&](std::string_view line) { count += line.size() > 0; });
      if (!fed) {
        state.SkipWithError(fed.error().message.c_str());
        return;
      }
    }
    lines.Finish([&](std::string_view line) { count += line.size() > 0; });
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
  state.counters["lines"] = static_cast<double>(count);
}
BENCHMARK(BM_LineSplitter)->Arg(16 * 1024)->Arg(1 << 20);

// All three in a row over the 1 MiB stream in 16 KiB pieces, as `pelmark
// read` does them: one reused record, each line formatted into one reused
// buffer and added to a store of finished lines that keeps state.range(0)
// of them (0: all). A read's work apart from the transfer and the writes.
void BM_SplitDecodeFormat(benchmark::State& state) {
  const std::string_view stream = megabyteStream();
  constexpr std::size_t kPiece = 16 * 1024;
  platform::json::Decoder decoder;
  notify::Message message;
  std::string line;
  for (auto _ : state) {
    platform::LineStore store(static_cast<std::uint64_t>(state.range(0)));
    platform::LineSplitter lines(64 * 1024, 1024 * 1024);
    auto onLine = [&](std::string_view text) {
      if (!notify::ParseMessage(text, decoder, message)) return;
      line.clear();
      notify::FormatTo(line, message);
      store.Add(line);
    };
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
      platform::Status fed = lines.Feed(stream.substr(at, kPiece), onLine);
      if (!fed) {
        state.SkipWithError(fed.error().message.c_str());
        return;
      }
    }
    lines.Finish(onLine);
    benchmark::DoNotOptimize(store.Lines());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_SplitDecodeFormat)->Arg(0)->Arg(10);

// Adds 100,000 lines of 130 bytes (the size of an average formatted line)
// to a fresh store keeping state.range(0) of them (0: all): the cost of
// holding the output, fresh memory included.
void BM_LineStore(benchmark::State& state) {
  const std::string line(130, 'x');
  for (auto _ : state) {
    platform::LineStore store(static_cast<std::uint64_t>(state.range(0)));
    for (int i = 0; i < 100000; ++i) store.Add(line);
    benchmark::DoNotOptimize(store.Lines());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          100000 * 131);
}
BENCHMARK(BM_LineStore)->Arg(0)->Arg(10);

// The message fields of a line as views into the parser, so that the
// interfaces below are compared on parsing alone, without the copies into a
// Message.
struct Fields {
  std::string_view id, event, topic, title, message;
  std::int64_t time = 0, priority = 0;
  std::size_t tags = 0;
};

enum class Key { ID, Time, Event, Topic, Title, Message, Priority, Tags, None };

Key keyOf(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "id", "time", "event", "topic", "title", "message", "priority", "tags"};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (kKeys[i] == key) return static_cast<Key>(i);
  }
  return Key::None;
}

// The DOM interface, as the decoder uses it: the line copied into a reused
// padded buffer, parsed and validated whole.
struct DomApi {
  simdjson::dom::parser parser;
  std::string padded;

  bool Decode(std::string_view line, Fields& f) {
    if (padded.size() < line.size() + simdjson::SIMDJSON_PADDING) {
      padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(padded.data(), line.data(), line.size());
    simdjson::dom::element doc;
    simdjson::dom::object object;
    if (parser.parse(padded.data(), line.size(), false).get(doc) ||
        doc.get_object().get(object)) {
      return false;
    }
    for (simdjson::dom::key_value_pair m : object) {
      bool bad = false;
      switch (keyOf(m.key)) {
        case Key::ID:
          bad = m.value.get_string().get(f.id);
          break;
        case Key::Event:
          bad = m.value.get_string().get(f.event);
          break;
        case Key::Topic:
          bad = m.value.get_string().get(f.topic);
          break;
        case Key::Title:
          bad = m.value.get_string().get(f.title);
          break;
        case Key::Message:
          bad = m.value.get_string().get(f.message);
          break;
        case Key::Time:
          bad = m.value.get_int64().get(f.time);
          break;
        case Key::Priority:
          bad = m.value.get_int64().get(f.priority);
          break;
        case Key::Tags: {
          simdjson::dom::array tags;
          bad = m.value.get_array().get(tags);
          for (simdjson::dom::element tag : tags) {
            std::string_view text;
            bad = bad || tag.get_string().get(text);
            ++f.tags;
          }
          break;
        }
        case Key::None:
          break;
      }
      if (bad) return false;
    }
    return f.event == "message";
  }
};

// The On-Demand interface. With `kCheck`, every value the decoder does not
// use is visited (strings unescaped, numbers held to the JSON grammar,
// literals read), which is what it takes to refuse invalid lines as DOM
// does; without, skipped values are not validated at all. Either way the
// text after the object is not checked (this simdjson has no
// document::at_end), so neither is exact.
template <bool kCheck>
struct OnDemandApi {
  simdjson::ondemand::parser parser;
  std::string padded;

  static bool isNumber(std::string_view raw) {
    while (!raw.empty() && std::strchr(" \t\n\r", raw.back()))
      raw.remove_suffix(1);
    std::size_t i = 0;
    auto digits = [&] {
      std::size_t start = i;
      while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
      return i > start;
    };
    if (i < raw.size() && raw[i] == '-') ++i;
    if (i < raw.size() && raw[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < raw.size() && raw[i] == '.' && (++i, !digits())) return false;
    if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
      ++i;
      if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return i == raw.size();
  }

  static bool valid(simdjson::ondemand::value value) {
    using simdjson::ondemand::json_type;
    json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
      case json_type::array: {
        simdjson::ondemand::array items;
        if (value.get_array().get(items)) return false;
        for (auto item : items) {
          simdjson::ondemand::value v;
          if (item.get(v) || !valid(v)) return false;
        }
        return true;
      }
      case json_type::object: {
        simdjson::ondemand::object members;
        if (value.get_object().get(members)) return false;
        for (auto member : members) {
          simdjson::ondemand::field field;
          std::string_view key;
          if (std::move(member).get(field) || field.unescaped_key().get(key) ||
              !valid(field.value())) {
            return false;
          }
        }
        return true;
      }
      case json_type::number:
        return isNumber(value.raw_json_token());
      case json_type::string: {
        std::string_view text;
        return !value.get_string().get(text);
      }
      case json_type::boolean: {
        bool b;
        return !value.get_bool().get(b);
      }
      case json_type::null: {
        bool null = false;
        return !value.is_null().get(null) && null;
      }
    }
    return false;
  }

  bool Decode(std::string_view line, Fields& f) {
    if (padded.size() < line.size() + simdjson::SIMDJSON_PADDING) {
      padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(padded.data(), line.data(), line.size());
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    if (parser.iterate(padded.data(), line.size(), padded.size()).get(doc) ||
        doc.get_object().get(object)) {
      return false;
    }
    for (auto member : object) {
      simdjson::ondemand::field field;
      std::string_view key;
      if (std::move(member).get(field) || field.unescaped_key().get(key)) {
        return false;
      }
      simdjson::ondemand::value value = field.value();
      bool bad = false;
      switch (keyOf(key)) {
        case Key::ID:
          bad = value.get_string().get(f.id);
          break;
        case Key::Event:
          bad = value.get_string().get(f.event);
          break;
        case Key::Topic:
          bad = value.get_string().get(f.topic);
          break;
        case Key::Title:
          bad = value.get_string().get(f.title);
          break;
        case Key::Message:
          bad = value.get_string().get(f.message);
          break;
        case Key::Time:
          bad = value.get_int64().get(f.time);
          break;
        case Key::Priority:
          bad = value.get_int64().get(f.priority);
          break;
        case Key::Tags: {
          simdjson::ondemand::array tags;
          bad = value.get_array().get(tags);
          for (auto tag : tags) {
            std::string_view text;
            bad = bad || tag.get_string().get(text);
            ++f.tags;
          }
          break;
        }
        case Key::None:
          bad = kCheck && !valid(value);
          break;
      }
      if (bad) return false;
    }
    return f.event == "message";
  }
};

// Decodes every line of the 1 MiB stream with one interface; "decoder" is
// the project's own (DOM, fields copied into a Message).
template <typename Api>
void BM_SimdjsonApi(benchmark::State& state) {
  Api api;
  std::vector<std::string_view> lines;
  std::string_view stream = megabyteStream();
  for (std::size_t at = 0, end; at < stream.size(); at = end + 1) {
    end = stream.find('\n', at);
    lines.push_back(stream.substr(at, end - at));
  }
  for (auto _ : state) {
    std::size_t messages = 0;
    for (std::string_view line : lines) {
      Fields fields;
      messages += api.Decode(line, fields);
    }
    if (messages != lines.size()) {
      state.SkipWithError("a line did not decode");
      return;
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}

struct DecoderApi {
  platform::json::Decoder decoder;
  bool Decode(std::string_view line, Fields&) {
    notify::Message message;
    return notify::ParseMessage(line, decoder, message);
  }
};

BENCHMARK_TEMPLATE(BM_SimdjsonApi, DomApi);
BENCHMARK_TEMPLATE(BM_SimdjsonApi, OnDemandApi<false>);
BENCHMARK_TEMPLATE(BM_SimdjsonApi, OnDemandApi<true>);
BENCHMARK_TEMPLATE(BM_SimdjsonApi, DecoderApi);

}  // namespace

int main(int argc, char** argv) {
  // Format converts to local time; one fixed zone keeps runs comparable.
  setenv("TZ", "UTC", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
