// JSON parse and serialise: our tree against the reference DOM, side by side.
//
// Texts: a ~150-byte request, a ~10 KB answer, and a request of one 1 MiB
// string (ASCII, then with two-byte characters and escapes). "Ours" is JSONParse /
// GetJSONUTF8String; "RapidDOM" is rapidjson::Document::Parse and its Writer;
// "RapidSAXTree" builds our tree from RapidJSON's event parser, the other
// candidate parser for JSONParse.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/make_shared.hpp>

#include "orvcore/JSON.h"

namespace {

using namespace orvcore;

std::string SmallRequest() {
  return "{\"id\":1234567,\"method\":\"document.layers.setProperty\",\"params\":"
         "[\"layer-0017\",{\"name\":\"opacity\",\"value\":0.75,\"enabled\":true,"
         "\"tags\":[\"a\",\"b\"],\"count\":42}]}";
}

std::string LargeMessage() {
  std::string text = "{\"id\":98765,\"result\":{\"items\":[";
  // Bounded by size, not by a number of items: it stops at 10040 bytes or more, and the space left
  // takes the last item's overshoot and the closing text.
  for (int i = 0; text.size() < 10 * 1024 - 200; ++i) {
    if (i > 0) {
      text += ',';
    }
    text += "{\"index\":" + std::to_string(i) + ",\"name\":\"item number " + std::to_string(i) +
            "\",\"visible\":" + (i % 2 ? "true" : "false") + ",\"bounds\":[0,0," +
            std::to_string(100 + i) + ",250.5],\"parent\":null}";
  }
  // The total does not fit in 32 bits, so the text also exercises 64-bit integers.
  text += "],\"total\":12345678901,\"status\":\"ok\"}}";
  return text;
}

// An echo request of one 1 MiB string: ASCII only, or with a two-byte
// character every 32 bytes and an escaped newline every 1,000.
std::string LongStringRequest(bool mixed) {
  std::string text = "{\"id\":1,\"method\":\"echo\",\"params\":[\"";
  // Counts characters, not bytes: each two-byte character or escape makes the mixed text one byte
  // longer than the ASCII one.
  for (std::size_t i = 0; i < (1u << 20); ++i) {
    // Tested first, so the newline wins where both patterns meet, as at i = 7999. The text gets a
    // backslash and an n, which a parser must turn into one byte.
    if (mixed && i % 1000 == 999) {
      text += "\\n";
    } else if (mixed && i % 32 == 31) {
      text += "\xc3\xa9";
    } else {
      text += 'x';
    }
  }
  text += "\"]}";
  return text;
}

// The four texts are built together on the first call and kept for the whole run. The benchmarks
// fetch theirs before the timed loop, so building is not measured. which must be 0 to 3.
const std::string& Text(int which) {
  static const std::string small = SmallRequest();
  static const std::string large = LargeMessage();
  static const std::string ascii = LongStringRequest(false);
  static const std::string mixed = LongStringRequest(true);
  const std::string* texts[] = {&small, &large, &ascii, &mixed};
  return *texts[which];
}

// Call it after the loop, when the iteration count is final. The write benchmarks also report the
// size of the source text, not of their output, so their rates share one base with the parse rows.
void Label(benchmark::State& state) {
  state.SetLabel(std::to_string(Text(static_cast<int>(state.range(0))).size()) + " bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Text(static_cast<int>(state.range(0))).size()));
}

void BM_Parse_Ours(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The tree is destroyed at the end of each pass, so the time covers freeing it as well as
    // building it.
    JSONValue value = serialization::JSONParse(text);
    benchmark::DoNotOptimize(value.get());
  }
  Label(state);
}

void BM_Parse_RapidDOM(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document document;
    // Passes no flags of its own, so it does not ask for the encoding check and full-precision
    // doubles that the SAX row requests.
    document.Parse(text.c_str(), text.size());
    benchmark::DoNotOptimize(document.IsObject());
  }
  Label(state);
}

// Builds our tree from RapidJSON's events.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  // With allocate_shared, each value and its reference count share one block from this allocator.
  typedef utility::SmallBlockAllocator::STLAllocator<boost::any> AnyAllocator;
  template <class T>
  bool Add(T&& held) {
    return Put(boost::allocate_shared<boost::any>(AnyAllocator(), std::forward<T>(held)));
  }
  // Attaches a value to the innermost open container, the top of mStack: an array appends it, an
  // object stores it under the key last seen. With no container open it becomes the root.
  bool Put(JSONValue value) {
    if (mStack.empty()) {
      mRoot = std::move(value);
    } else if (JSONArray* array = boost::any_cast<JSONArray>(mStack.back().get())) {
      array->push_back(std::move(value));
    } else {
      // Open pushes only arrays and objects, so whatever is not an array here must be an object
      // and the pointer is not null.
      JSONObject& members = *boost::any_cast<JSONObject>(mStack.back().get());
      // try_emplace leaves value untouched when the key exists, so a value that is still set
      // afterwards means a repeated key. This relies on no caller passing a null pointer.
      const JSONObject::iterator at =
          members.try_emplace(members.end(), std::move(mKey), std::move(value));
      if (value) {
        at->second = std::move(value);  // a repeated key: the last one wins
      }
    }
    return true;
  }
  // JSON null is a pointer to an empty any, not a null pointer, which the test in Put depends on.
  bool Null() { return Put(boost::allocate_shared<boost::any>(AnyAllocator())); }
  bool Bool(bool b) { return Add(b); }
  bool Int(int i) { return Add(std::int64_t(i)); }
  bool Uint(unsigned u) { return Add(std::int64_t(u)); }
  bool Int64(std::int64_t i) { return Add(i); }
  // Integers take std::int64_t whenever they fit, whichever event reports them:
  // 9223372036854775807 is stored signed, 9223372036854775808 stays unsigned.
  bool Uint64(std::uint64_t u) {
    return u <= std::uint64_t(INT64_MAX) ? Add(std::int64_t(u)) : Add(u);
  }
  bool Double(double d) { return Add(d); }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return Add(Utf8String(s, length));
  }
  // Kept until the value arrives, when Put moves it into the object.
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    mKey.assign(s, length);
    return true;
  }
  bool StartObject() { return Open(JSONObject()); }
  bool StartArray() { return Open(JSONArray()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  template <class T>
  bool Open(T&& container) {
    JSONValue value = boost::allocate_shared<boost::any>(AnyAllocator(), std::move(container));
    // The container is attached while still empty, because mKey still holds its own name; the
    // first key inside would overwrite it. For {"a":{"b":1}} the inner object goes under "a"
    // before "b" is read. Parent and stack share the same any, so later children show up in the
    // tree.
    Put(value);
    mStack.push_back(std::move(value));
    // Returning false makes the reader stop: 512 open containers are accepted, the 513th ends the
    // parse.
    return mStack.size() <= 512;
  }
  bool Close() {
    // Drops only the stack's reference; the parent or mRoot keeps the container alive.
    mStack.pop_back();
    return true;
  }
  TreeBuilder() { mStack.reserve(32); }
  JSONValue mRoot;
  std::vector<JSONValue> mStack;
  Utf8String mKey;
};

void BM_Parse_RapidSAXTree(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TreeBuilder builder;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    // The iterative flag keeps the parser from recursing on nested input. The other two request
    // exact doubles and a check of the UTF-8.
    reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
                 rapidjson::kParseValidateEncodingFlag>(stream, builder);
    benchmark::DoNotOptimize(builder.mRoot.get());
  }
  Label(state);
}

void BM_Write_Ours(benchmark::State& state) {
  // Parsed once outside the loop, so only serialising into a fresh string is timed.
  JSONValue value = serialization::JSONParse(Text(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Utf8String text = serialization::GetJSONUTF8String(*value);
    benchmark::DoNotOptimize(text.data());
  }
  Label(state);
}

// Into one string kept from text to text, as the server writes its answers.
void BM_Append_Ours(benchmark::State& state) {
  JSONValue value = serialization::JSONParse(Text(static_cast<int>(state.range(0))));
  Utf8String text;
  for (auto _ : state) {
    // Clearing normally keeps the capacity, so later passes need no growth; the distance to
    // BM_Write_Ours shows the cost of a new string each time.
    text.clear();
    serialization::AppendJSONUTF8String(*value, text);
    benchmark::DoNotOptimize(text.data());
  }
  Label(state);
}

void BM_Write_RapidDOM(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // Our serialiser hands back a string; count the same copy here.
    std::string out(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(out.data());
  }
  Label(state);
}

// The arguments are indexes into Text: 0 the small request, 1 the large answer, 2 the ASCII
// string, 3 the mixed one. The RapidJSON parse rows run on the first two only.
BENCHMARK(BM_Parse_Ours)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_Parse_RapidDOM)->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_RapidSAXTree)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Ours)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_Append_Ours)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_Write_RapidDOM)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
