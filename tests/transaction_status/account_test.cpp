// Account objects, their data shapes and decoding (base58, base64, zstd).

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "platform/core/codecs.hpp"
#include "support.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"

namespace {

using namespace transaction_status_client_types::account;
using status_test::read_outcome;
using status_test::transport_value;

// Checks how account JSON is read and how its data text turns into bytes. Reading settles the
// shape of the record and of its data; decode() then does the base58, base64 or zstd work and
// gives nothing on failure, so most decode tests expect the read to succeed first. Helpers build
// the input from the inside out: zstd_frame compresses, zstd_account adds base64 and the encoding
// name, account_with_data adds the surrounding account. The zstd tests also hold the decoder to
// limits on output size and window, and to independence between calls on one thread.
Bytes zstd_frame(const Bytes& content, int level = 3) {
  // The bound is the worst-case compressed size, so the one-shot call cannot run out of room. The
  // buffer is cut to the real length afterwards, since leftover bytes would read as a broken
  // second frame.
  Bytes out(ZSTD_compressBound(content.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The first argument is taken by value, so the caller's bytes stay as they were and can be used
// again in later cases.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The argument goes in as raw JSON, so a string must bring its own quotes. The other members are
// valid, which leaves the data as the one possible source of an error.
std::string account_with_data(const std::string& data_json) {
  return R"({"lamports":1,"data":)" + data_json +
         R"(,"owner":"11111111111111111111111111111111","executable":false,"rentEpoch":0})";
}

TEST(UiAccount, ObjectAndArrayForms) {
  // In the object form "space" may be absent or null. The array form goes by position and needs
  // all six elements, so a missing space must be written as null: five elements fail where the
  // same five object members read. Counts and sizes must be written as integers, so 1.0 is refused
  // although its value is whole.
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {account_with_data(R"(["AQID","base64"])"), "ok"},
      {R"({"lamports":1,"data":"2g","owner":"o","executable":true,"rentEpoch":0,"space":null})", "ok"},
      {R"({"lamports":1,"data":"2g","owner":"o","executable":true,"rentEpoch":0,"space":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"lamports":1,"data":"2g","owner":"o","executable":true,"rentEpoch":0,"space":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"lamports":1.0,"data":"2g","owner":"o","executable":true,"rentEpoch":0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"lamports":1,"data":"2g","owner":"o","executable":"false","rentEpoch":0})",
       "invalid type: string \"false\", expected a boolean"},
      // Keys match exactly: "Lamports" is skipped like any unknown key.
      {R"({"Lamports":1,"data":"2g","owner":"o","executable":true,"rentEpoch":0,"future":[1]})",
       "missing field `lamports`"},
      {R"({"data":"2g"})", "missing field `lamports`"},
      {R"({"lamports":1,"data":"2g","owner":"o","executable":true})", "missing field `rentEpoch`"},
      {R"([1,"2g","o",false,0,null])", "ok"},
      {R"([1,"2g","o",false,0])", "invalid length 5, expected struct UiAccount with 6 elements"},
      {R"([1,"2g","o",false,0,null,7])", "invalid length 7, expected fewer elements in array"},
      {R"("account")", "invalid type: string \"account\", expected struct UiAccount"},
      {"null", "invalid type: null, expected struct UiAccount"},
      {account_with_data("5"), "data did not match any variant of untagged enum UiAccountData"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<UiAccount>(c.text), c.outcome) << c.text;
}

TEST(UiAccount, ReadsFieldsAndDecodes) {
  UiAccount a;
  ASSERT_EQ(read_outcome(account_with_data(R"(["AQID","base64"])"), &a), "ok");
  EXPECT_EQ(a.lamports, 1u);
  EXPECT_EQ(a.owner, "11111111111111111111111111111111");
  EXPECT_FALSE(a.executable);
  EXPECT_EQ(a.rent_epoch, 0u);
  EXPECT_EQ(a.space, std::nullopt);
  // "AQID" is the base64 text of the bytes 1, 2, 3.
  EXPECT_EQ(a.data.decode(), (Bytes{1, 2, 3}));
  EXPECT_EQ(a.debug(),
            "UiAccount { lamports: 1, data: Binary(\"AQID\", Base64), owner: \"11111111111111111111111111111111\", "
            "executable: false, rent_epoch: 0, space: None }");

  // The same object is read into again, so the checks below also show that the new values replace
  // the old ones.
  ASSERT_EQ(read_outcome(R"({"lamports":1,"data":"2g","owner":"o","executable":true,"rentEpoch":2,"space":10})", &a),
            "ok");
  EXPECT_EQ(a.space, 10u);
  EXPECT_EQ(a.data.debug(), "LegacyBinary(\"2g\")");
}

// Which shape the data takes, and what decode makes of it.
TEST(UiAccountData, ShapesInOrderAndDecode) {
  struct Case {
    std::string data;
    // Index 0 is the bare string, 1 the parsed account and 2 the pair of text and encoding.
    size_t shape;  // variant index
    // Nothing here means that the shape was read but yields no bytes. "2g" gives 1 * 58 + 39 = 97,
    // which is 0x61. In "AQJ=" the J stands for 001001, and its last two bits, 01, belong to no
    // byte, so the text is refused. An empty text is a success with zero bytes, except under zstd,
    // which needs a frame.
    std::optional<Bytes> decoded;
  } cases[] = {
      {R"("2g")", 0, Bytes{0x61}},
      {R"("")", 0, Bytes{}},
      {R"("0OIl")", 0, std::nullopt},  // not in the base58 alphabet
      // The named encoding decides, not the look of the text: I is no base58.
      {R"(["AQID","base58"])", 2, std::nullopt},
      {R"(["2g","base58"])", 2, Bytes{0x61}},
      {R"(["","base64"])", 2, Bytes{}},
      {R"(["AQI","base64"])", 2, std::nullopt},   // padding missing
      {R"(["AQJ=","base64"])", 2, std::nullopt},  // non-zero trailing bits
      {R"(["AQID",{"base64":null}])", 2, Bytes{1, 2, 3}},
      {R"(["AQID","binary"])", 2, std::nullopt},
      {R"(["AQID","jsonParsed"])", 2, std::nullopt},
      {R"(["","base64+zstd"])", 2, std::nullopt},  // no frame at all
      {R"(["!!","base64+zstd"])", 2, std::nullopt},
      // The ParsedAccount array form comes before the pair.
      {R"(["spl-token","x",3])", 1, std::nullopt},
      {R"({"program":"spl-token","parsed":null,"space":3})", 1, std::nullopt},
      {R"({"program":"p","parsed":{"k":[1]},"space":0,"extra":1})", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    UiAccount a;
    // Reading succeeds even where decoding will fail. It looks at the structure and the encoding
    // name and leaves the text alone.
    ASSERT_EQ(read_outcome(account_with_data(c.data), &a), "ok") << c.data;
    EXPECT_EQ(a.data.value.index(), c.shape) << c.data;
    EXPECT_EQ(a.data.decode(), c.decoded) << c.data;
  }
}

// Base58 is refused past a few KiB of text (nodes serve it only for small
// data), base64 past the largest account, before any decoding.
TEST(UiAccountData, OversizedTextsDecodeToNothing) {
  // The texts are made of '2', a valid base58 digit, so their length alone decides the outcome.
  const std::string long58(80000, '2');
  const std::string at_cap58(platform::codecs::kMaxBase58DecodeChars, '2');
  const std::string b64_at_cap = platform::codecs::base64_encode(Bytes(kMaxAccountDataBytes, 1));
  const std::string b64_over = platform::codecs::base64_encode(Bytes(kMaxAccountDataBytes + 1, 1));
  struct Case {
    std::string data;
    bool decodes;
  } cases[] = {
      {"\"" + long58 + "\"", false},
      {"[\"" + long58 + "\",\"base58\"]", false},
      {"\"" + at_cap58 + "\"", true},
      {"[\"" + at_cap58 + "\",\"base58\"]", true},
      {"[\"" + b64_at_cap + "\",\"base64\"]", true},
      {"[\"" + b64_over + "\",\"base64\"]", false},
  };
  for (const auto& c : cases) {
    UiAccount a;
    ASSERT_EQ(read_outcome(account_with_data(c.data), &a), "ok");
    // The message prints the length, as the text itself can run to the size of the largest
    // account.
    EXPECT_EQ(a.data.decode().has_value(), c.decodes) << c.data.size();
  }
}

TEST(UiAccountData, ValuesThatMatchNoShape) {
  // Encoding names match exactly, and the map spelling takes one key with null content. The pair
  // takes exactly two elements, and a parsed account needs a space that is not negative. Whatever
  // goes wrong inside, the caller sees the union's own text, because a failed alternative just
  // leads on to the next.
  const char* shapes[] = {
      R"(["AQID","BASE64"])",
      R"(["AQID","base64zstd"])",
      R"(["AQID",{"base64":1}])",
      R"(["AQID",{"base64":null,"base58":null}])",
      R"(["AQID"])",
      R"(["AQID","base64","x"])",
      R"({"program":"p","parsed":null})",
      R"([1,"base64"])",
      R"(["p","x",-3])",
      "true",
      "null",
  };
  for (const char* data : shapes) {
    EXPECT_EQ(read_outcome<UiAccount>(account_with_data(data)),
              "data did not match any variant of untagged enum UiAccountData")
        << data;
  }
}

TEST(UiAccountData, ParsedShapeKeepsValues) {
  UiAccount a;
  ASSERT_EQ(read_outcome(account_with_data(R"({"program":"spl-token","parsed":{"info":"x"},"space":165})"), &a), "ok");
  // This reference points into the variant inside a, so it is good only until a is read into
  // again.
  const auto& parsed = std::get<UiAccountData::Json>(a.data.value).account;
  EXPECT_EQ(parsed.program, "spl-token");
  EXPECT_EQ(parsed.space, 165u);
  // The parsed part is kept as a plain JSON value, whatever its structure, and not mapped to a
  // type of its own.
  EXPECT_EQ(parsed.parsed, transport_value(R"({"info":"x"})"));
  EXPECT_EQ(a.data.debug(),
            "Json(ParsedAccount { program: \"spl-token\", parsed: Object {\"info\": String(\"x\")}, space: 165 })");
}

TEST(UiAccountEncoding, NamesAndDebug) {
  // The three arrays run in parallel: entry i of each belongs to the same encoding. A new encoding
  // needs an entry in all three and a higher loop bound.
  const UiAccountEncoding all[] = {UiAccountEncoding::Binary, UiAccountEncoding::Base58, UiAccountEncoding::Base64,
                                   UiAccountEncoding::JsonParsed, UiAccountEncoding::Base64Zstd};
  const char* names[] = {"binary", "base58", "base64", "jsonParsed", "base64+zstd"};
  const char* debugs[] = {"Binary", "Base58", "Base64", "JsonParsed", "Base64Zstd"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(json_name(all[i]), names[i]);
    EXPECT_EQ(debug(all[i]), debugs[i]);
  }
  // "Base64" is the debug name. Input is matched against the JSON names, where case counts.
  EXPECT_EQ(read_outcome<UiAccountEncoding>(R"("Base64")"),
            "unknown variant `Base64`, expected one of `binary`, `base58`, `base64`, `jsonParsed`, `base64+zstd`");
}

std::string zstd_account(const Bytes& compressed) {
  return account_with_data("[\"" + platform::codecs::base64_encode(compressed) + "\",\"base64+zstd\"]");
}

// The read is expected to succeed even for a broken stream, so an empty result comes from decode
// and not from the JSON. EXPECT is used since the fatal ASSERT forms need a function that returns
// void.
std::optional<Bytes> decode_zstd_account(const Bytes& compressed) {
  UiAccount a;
  EXPECT_EQ(read_outcome(zstd_account(compressed), &a), "ok");
  return a.data.decode();
}

TEST(ZstdAccountData, FramesDecodeAndJoin) {
  const Bytes first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes second(5000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(decode_zstd_account(zstd_frame(first)), first);
  // Frames may follow one another, and their contents are joined in order. The two use different
  // compression levels, which must not matter to the reader.
  EXPECT_EQ(decode_zstd_account(concat(zstd_frame(first), zstd_frame(second, 19))), concat(first, second));
  // A frame with no content is a valid stream of zero bytes, so the result is present and empty.
  EXPECT_EQ(decode_zstd_account(zstd_frame({})), Bytes{});
}

TEST(ZstdAccountData, BrokenStreamsGiveNothing) {
  Bytes content(3000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i % 251);
  const Bytes frame = zstd_frame(content);
  // Keeps the cuts below inside the frame.
  ASSERT_GT(frame.size(), 8u);

  Bytes cut(frame.begin(), frame.end() - 3);
  // Four bytes are the magic number alone.
  Bytes header_only(frame.begin(), frame.begin() + 4);
  Bytes garbage_tail = concat(frame, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01});
  // 0x28 is the first byte of the magic number, so this looks like a second frame that has just
  // begun.
  Bytes short_tail = concat(frame, {0x28});
  // The first frame is complete here, but its content must not be returned when the second one
  // breaks off.
  Bytes second_cut = concat(frame, Bytes(frame.begin(), frame.begin() + frame.size() / 2));
  Bytes corrupt = frame;
  corrupt[frame.size() / 2] ^= 0xff;

  EXPECT_EQ(decode_zstd_account(cut), std::nullopt);
  EXPECT_EQ(decode_zstd_account(header_only), std::nullopt);
  EXPECT_EQ(decode_zstd_account(garbage_tail), std::nullopt);
  EXPECT_EQ(decode_zstd_account(short_tail), std::nullopt);
  EXPECT_EQ(decode_zstd_account(second_cut), std::nullopt);
  EXPECT_EQ(decode_zstd_account(Bytes{1, 2, 3}), std::nullopt);
  EXPECT_EQ(zstd_decompress({}), std::nullopt);
  // A corrupted frame either fails its checks or decodes to something else;
  // it never decodes to the original.
  EXPECT_NE(decode_zstd_account(corrupt), content);
}

// A small compressed input must not turn into an unbounded allocation.
TEST(ZstdAccountData, OutputIsCappedAtTheLargestAccountSize) {
  const Bytes at_cap(kMaxAccountDataBytes, 0);
  const Bytes over_cap(kMaxAccountDataBytes + 1, 0);
  const Bytes frame_at = zstd_frame(at_cap);
  const Bytes frame_over = zstd_frame(over_cap);
  // Shows the danger that the cap meets: under 2000 bytes of input would unpack to more than the
  // largest account.
  EXPECT_LT(frame_over.size(), 2000u);
  EXPECT_EQ(decode_zstd_account(frame_at), at_cap);
  EXPECT_EQ(decode_zstd_account(frame_over), std::nullopt);
  // Frames that each fit but together exceed the cap.
  const Bytes half(kMaxAccountDataBytes / 2 + 1, 7);
  EXPECT_EQ(decode_zstd_account(concat(zstd_frame(half), zstd_frame(half))), std::nullopt);
  // A frame that does not state its size is held to the same cap.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes streamed(ZSTD_compressBound(over_cap.size()));
  ZSTD_inBuffer in{over_cap.data(), over_cap.size(), 0};
  ZSTD_outBuffer out{streamed.data(), streamed.size(), 0};
  // Must be set before compressing. With all the input in one finishing call the encoder knows the
  // size and would write it into the header.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // A return of 0 means that the frame is finished and fully flushed.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  streamed.resize(out.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(zstd_decompress(streamed), std::nullopt);
  // With a limit one byte higher the same frame decodes, so the refusal above came from the cap
  // and not from a fault in the frame.
  EXPECT_EQ(zstd_decompress(streamed, kMaxAccountDataBytes + 1), over_cap);
}

// A frame header alone decides the window the decoder reserves: ten bytes
// asking for 128 MiB must be refused, while every window a frame within the
// cap can need still decodes.
TEST(ZstdAccountData, FrameAskingForAWindowPastTheCapIsRefused) {
  // Magic, a descriptor without content size, the window byte (exponent in
  // the high five bits: log = 10 + exponent), then one raw last block of "A".
  auto frame = [](int window_log) {
    // For a window log of 24 the window byte is 14 << 3 = 0x70. The block header 0x09 reads from
    // the low bit up as last block 1, raw type 0, and size 9 >> 3 = 1.
    return Bytes{0x28, 0xb5, 0x2f, 0xfd, 0x00, static_cast<uint8_t>((window_log - 10) << 3), 0x09, 0x00, 0x00, 'A'};
  };
  EXPECT_EQ(decode_zstd_account(frame(10)), Bytes{'A'});
  EXPECT_EQ(decode_zstd_account(frame(24)), Bytes{'A'});  // 16 MiB: the cap rounded up
  EXPECT_EQ(decode_zstd_account(frame(25)), std::nullopt);
  EXPECT_EQ(decode_zstd_account(frame(27)), std::nullopt);
  // The window limit follows the size limit passed in: 1 << 27 bytes admits the 128 MiB window
  // refused under the default.
  EXPECT_EQ(zstd_decompress(frame(27), 1 << 27), Bytes{'A'});

  // Real frames of data at the cap: one that states its size, and one that
  // names the largest window allowed in its header.
  Bytes content(kMaxAccountDataBytes);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i >> 12) ^ (i % 7));
  EXPECT_EQ(decode_zstd_account(zstd_frame(content)), content);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 24);
  Bytes streamed(ZSTD_compressBound(content.size()));
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  ZSTD_outBuffer out{streamed.data(), streamed.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  streamed.resize(out.pos);
  ASSERT_GT(streamed.size(), 6u);
  // Bit 0x20 of the descriptor marks a single-segment frame, which has no window byte. If it were
  // set, byte 5 would mean something else and the next check would be void.
  EXPECT_EQ(streamed[4] & 0x20, 0);  // not single-segment: the window byte follows
  EXPECT_EQ(streamed[5], (24 - 10) << 3);
  EXPECT_EQ(decode_zstd_account(streamed), content);
}

// The decoding context is kept per thread: each call starts from a clean
// frame state and its own window limit, whatever the call before it did.
TEST(ZstdAccountData, EachCallOnAThreadStartsClean) {
  auto frame = [](int window_log) {
    return Bytes{0x28, 0xb5, 0x2f, 0xfd, 0x00, static_cast<uint8_t>((window_log - 10) << 3), 0x09, 0x00, 0x00, 'A'};
  };
  Bytes content(5000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 % 251);
  const Bytes whole = zstd_frame(content);
  const Bytes cut(whole.begin(), whole.begin() + whole.size() / 2);
  // The order of these calls is the test. A broken frame comes before a whole one, then a window
  // of 8192 bytes passes a limit of 8192 and fails the later limit of 4096. The 128 MiB limit
  // after that must not linger, so the default call refuses a 32 MiB window, and the last call
  // shows that a refusal leaves nothing behind either.
  EXPECT_EQ(zstd_decompress(cut), std::nullopt);  // leaves a frame half read
  EXPECT_EQ(zstd_decompress(whole), content);
  EXPECT_EQ(zstd_decompress(frame(13), 1 << 13), Bytes{'A'});
  EXPECT_EQ(zstd_decompress(frame(13), 1 << 12), std::nullopt);
  EXPECT_EQ(zstd_decompress(frame(27), 1 << 27), Bytes{'A'});
  EXPECT_EQ(zstd_decompress(frame(25)), std::nullopt);
  EXPECT_EQ(zstd_decompress(whole), content);
}

TEST(UiTokenAmount, Forms) {
  // "uiAmount" may be null or absent in an object, while the array form needs a null in its place.
  // With two members absent the error names "decimals" before "amount".
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"({"decimals":6,"amount":"1500000","uiAmountString":"1.5"})", "ok"},
      {R"({"uiAmount":null,"decimals":6,"amount":"1","uiAmountString":"0.000001"})", "ok"},
      {R"({"uiAmount":"1.5","decimals":6,"amount":"1","uiAmountString":"1"})",
       "invalid type: string \"1.5\", expected f64"},
      {R"({"uiAmountString":"1"})", "missing field `decimals`"},
      {R"({"decimals":6,"uiAmountString":"1"})", "missing field `amount`"},
      {R"({"decimals":256,"amount":"1","uiAmountString":"1"})", "invalid value: integer `256`, expected u8"},
      {R"([1.5,6,"1500000","1.5"])", "ok"},
      {R"([null,6,"1"])", "invalid length 3, expected struct UiTokenAmount with 4 elements"},
      {R"([null,6,"1","1",5])", "invalid length 5, expected 4 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<UiTokenAmount>(c.text), c.outcome) << c.text;

  UiTokenAmount t;
  // A whole number is accepted for the floating point field and prints as 2.0.
  ASSERT_EQ(read_outcome(R"({"uiAmount":2,"decimals":0,"amount":"2","uiAmountString":"2"})", &t), "ok");
  EXPECT_EQ(t.ui_amount, 2.0);
  EXPECT_EQ(t.debug(), "UiTokenAmount { ui_amount: Some(2.0), decimals: 0, amount: \"2\", ui_amount_string: \"2\" }");
  ASSERT_EQ(read_outcome(R"({"decimals":0,"amount":"2","uiAmountString":"2"})", &t), "ok");
  // The earlier 2.0 must not survive a read in which the member is absent.
  EXPECT_EQ(t.ui_amount, std::nullopt);
}

}  // namespace
