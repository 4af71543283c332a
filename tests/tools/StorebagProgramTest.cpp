#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tools/storebag/SigningKey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

constexpr const char* kToml = R"(version = "3.1"
refresh_cycle = 600
[release.httppost]
display_url = "https://example.org/see"
[[release.httppost.clients]]
client = "Alpha"
sampling_threshold = 0.5
expedite = 1
filters = [{ key = "_sessionID", action = "sha256" }]
[development.joulary]
)";

/// The same bag.
constexpr const char* kJson = R"({"version": "3.1", "refresh_cycle": 600,
 "release": {"httppost": {"display_url": "https://example.org/see", "clients": [{"client": "Alpha",
   "sampling_threshold": 0.5, "expedite": 1, "filters": [{"key": "_sessionID", "action": "sha256"}]}]}},
 "development": {"joulary": {}}})";

/// Runs the program in a folder of its own with one pair of keys.
class StorebagProgram : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvane-storebag-XXXXXX").string();
        _folder = ::mkdtemp(pattern.data());
        // Making a key takes a while, and one is as good as another.
        static const auto key = tools::SigningKey::generate();
        static const std::string pem = key->privatePEM();
        static const Data der = key->publicDER();
        write("private.pem", pem);
        write("public.der", {der.begin(), der.end()});
    }

    void TearDown() override { fs::remove_all(_folder); }

    std::string path(const std::string& name) const { return _folder / name; }

    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    std::string read(const std::string& name) const {
        std::ifstream file(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    static ProgramResult storebag(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVANE_STOREBAG);
        return runProgram(args);
    }

    ProgramResult sign(const std::string& source, const std::vector<std::string>& further = {}) const {
        std::vector<std::string> args{"sign",     source,     "--private-key", path("private.pem"),
                                      "--output", path("bag")};
        args.insert(args.end(), further.begin(), further.end());
        return storebag(args);
    }

    ProgramResult verify(const std::vector<std::string>& further = {}) const {
        std::vector<std::string> args{"verify", path("bag"), "--public-key", path("public.der")};
        args.insert(args.end(), further.begin(), further.end());
        return storebag(args);
    }

    static Dictionary dictionaryOf(const std::string& plist) {
        const auto parsed = platform::parsePropertyList(
            std::span(reinterpret_cast<const std::uint8_t*>(plist.data()), plist.size()));
        const Value* value = std::get_if<Value>(&parsed);
        return value != nullptr && value->dictionary() != nullptr ? *value->dictionary() : Dictionary();
    }

    std::string signedBytes(const std::string& name = "bag") const {
        const Data bytes = *platform::base64Decode(*dictionaryOf(read(name)).string("bag"));
        return {bytes.begin(), bytes.end()};
    }

    /// Writes an envelope of its own making.
    void writeEnvelope(const Dictionary& envelope) const {
        const Data bytes = *platform::xmlPropertyList(Value(envelope));
        write("bag", {bytes.begin(), bytes.end()});
    }

    static mode_t modeOf(const std::string& file) {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    fs::path _folder;
};

TEST_F(StorebagProgram, SignsTheSameBagFromEverySourceAndVerifiesIt) {
    const Dictionary bag = *platform::parseJson(kJson)->dictionary();
    const Data xml = *platform::xmlPropertyList(Value(bag));
    const Data binary = *platform::binaryPropertyList(Value(bag));
    for (const std::string& source :
         {write("bag.toml", kToml), write("bag.json", kJson), write("bag.plist", {xml.begin(), xml.end()}),
          write("binary.plist", {binary.begin(), binary.end()})}) {
        const auto result = sign(source);
        EXPECT_EQ(result.status, 0) << source << result.errors;
        EXPECT_EQ(result.errors, "") << source;
        EXPECT_EQ(dictionaryOf(signedBytes()), bag) << source;
        const auto verdict = verify({"--strict"});
        EXPECT_EQ(verdict.status, 0) << verdict.errors;
        EXPECT_THAT(verdict.output, HasSubstr("good"));
    }
}

TEST_F(StorebagProgram, ReadsAndWritesPipes) {
    write("bag.json", kJson);
    const auto result = runProgram(
        {"/bin/sh", "-c",
         "cd \"$FOLDER\" && cat bag.json | \"$PROGRAM\" sign - --format json --private-key private.pem "
         "| \"$PROGRAM\" verify - --public-key public.der"},
        {{"PROGRAM", QUORVANE_STOREBAG}, {"FOLDER", _folder}});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, "standard input: good\n");
}

TEST_F(StorebagProgram, ItsSignaturesAreGoodForOtherPrograms) {
    ASSERT_EQ(sign(write("bag.toml", kToml)).status, 0);
    const Data signature = *platform::base64Decode(*dictionaryOf(read("bag")).string("signature"));
    write("signature", {signature.begin(), signature.end()});
    const std::vector<std::string> check{"/usr/bin/openssl", "dgst",        "-sha1", "-verify",
                                         path("public.der"), "-keyform",    "DER",   "-signature",
                                         path("signature"),  path("signed")};
    write("signed", signedBytes());
    EXPECT_EQ(runProgram(check).output, "Verified OK\n");
    write("signed", signedBytes() + "\n");
    EXPECT_NE(runProgram(check).status, 0);
}

TEST_F(StorebagProgram, VerifiesWhatAnotherProgramSigned) {
    const std::string bytes =
        "<plist version=\"1.0\"><dict><key>version</key><string>1</string>"
        "<key>release</key><dict/></dict></plist>";
    write("bytes", bytes);
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "dgst", "-sha1", "-sign", path("private.pem"), "-out",
                          path("signature"), path("bytes")})
                  .status,
              0);
    const auto base64 = [](const std::string& text) {
        return platform::base64Encode(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    writeEnvelope({{"bag", base64(bytes)}, {"signature", base64(read("signature"))}});
    const auto verdict = verify({"--strict"});
    EXPECT_EQ(verdict.status, 0) << verdict.errors;
}

TEST_F(StorebagProgram, TellsWhatIsWrongWithAnEnvelope) {
    ASSERT_EQ(sign(write("bag.toml", kToml)).status, 0);
    const Dictionary good = dictionaryOf(read("bag"));
    const auto reason = [&](const std::string& expected) {
        const auto result = verify();
        EXPECT_EQ(result.status, 1) << expected;
        EXPECT_EQ(result.output, "") << expected;
        EXPECT_THAT(result.errors, HasSubstr(path("bag")));
        EXPECT_THAT(result.errors, HasSubstr(expected));
    };
    std::string tampered = signedBytes();
    tampered.replace(tampered.find("Alpha"), 5, "Gamma");
    Dictionary envelope = good;
    envelope.set("bag", platform::base64Encode(std::span(
                            reinterpret_cast<const std::uint8_t*>(tampered.data()), tampered.size())));
    writeEnvelope(envelope);
    reason("the signature is not good for");
    EXPECT_THAT(storebag({"inspect", path("bag"), "--public-key", path("public.der")}).output,
                HasSubstr("256 bytes, NOT GOOD"));

    envelope = good;
    envelope.remove("signature");
    writeEnvelope(envelope);
    reason("\"signature\" is missing");
    envelope = good;
    envelope.set("bag", "abc");
    writeEnvelope(envelope);
    reason("\"bag\" is no base64 text");
    write("bag", kToml);
    reason("the envelope is no property list");
    fs::remove(path("bag"));
    reason("No such file");
}

TEST_F(StorebagProgram, RefusesKeysThatAreNone) {
    const std::string source = write("bag.toml", kToml);
    ASSERT_EQ(sign(source).status, 0);
    const auto other = tools::SigningKey::generate()->publicDER();
    write("public.der", {other.begin(), other.end()});
    EXPECT_THAT(verify().errors, HasSubstr("not good for"));
    fs::copy_file(path("private.pem"), path("public.der"), fs::copy_options::overwrite_existing);
    EXPECT_THAT(verify().errors, HasSubstr("public.der: no RSA public key in DER form"));

    fs::remove(path("bag"));
    write("private.pem", "-----BEGIN PRIVATE KEY-----\n");
    const auto result = sign(source);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.errors, HasSubstr("private.pem: no unencrypted RSA private key in PEM form"));
    EXPECT_FALSE(fs::exists(path("bag")));
}

TEST_F(StorebagProgram, NamesTheFileAndThePlaceOfAMalformedSource) {
    const std::vector<std::pair<std::string, std::string>> wrong{
        {write("a.toml", "version = \"1\"\nrefresh_cycle = 6x\n"), "a.toml: line 2: refresh_cycle: "},
        {write("a.json", "{\"version\": \"1\",\n \"release\": {,}}"), "a.json: line 2, column "},
        {write("b.json", "{\"version\": null}"), "null has no value"},
        {write("c.json", "[1]"), "c.json: a bag is a dictionary"},
        {write("d.json", R"({"release": {"ossel": {"list": [1, "\u0001"]}}})"),
         "d.json: release.ossel.list[1]: a property list cannot hold"},
        {write("e.json", "{\"a\":" + std::string(130, '[') + std::string(130, ']') + "}"),
         "nested too deeply"},
        {write("b.toml", "a = " + std::string(130, '[') + std::string(130, ']')),
         "b.toml: the bag is no property list"},
        {write("a.plist", "<plist version=\"1.0\"><dict><key>a</key></plist>"), "a.plist: "},
        {path("absent.toml"), "absent.toml: No such file"},
        {_folder.string() + "/.toml", "--format"},
        {write("a.txt", kToml), "a.txt: say with --format"}};
    for (const auto& [source, reason] : wrong) {
        const auto result = sign(source);
        EXPECT_GT(result.status, 0) << source;
        EXPECT_THAT(result.errors, HasSubstr(reason));
        EXPECT_FALSE(fs::exists(path("bag"))) << source;
    }
    EXPECT_EQ(sign(path("a.txt"), {"--format", "toml"}).status, 0);
}

TEST_F(StorebagProgram, WarnsOfWhatADaemonWouldNotTake) {
    const std::string source = write("bag.toml", R"(refresh_cycle = "daily"
staging = 1
[seed]
httpost = {}
dashboard = { ip = "collector.example", port = 70000 }
uploadserver = {}
httppost2 = { display_url = "example.org", clients = [
  { client = 5, evnt_threshold = 3, filters = [{ key = "a", action = "hash" }, { action = "remove" }] },
  { sampling_threshold = nan, override_dnu = 1.5, device_whitelist = "Korvel" } ] }
[release.httppost]
)");
    const std::vector<std::string> expected{
        "version: a text is expected",
        "refresh_cycle: a number of seconds",
        "staging: no environment; these are development, velmora_internal, seed, release",
        "seed.httpost: no such backend",
        "seed.dashboard.ip: an IPv4 address",
        "seed.dashboard.port: a number from 1 to 65535",
        "seed.uploadserver: \"post_url\" is missing",
        "seed.httppost2.display_url: an https or http URL",
        "seed.httppost2.clients[0].client: a text",
        "seed.httppost2.clients[0]: no key of the name \"evnt_threshold\"",
        "seed.httppost2.clients[0].filters[0].action: \"remove\" or \"sha256\"",
        "seed.httppost2.clients[0].filters[1]: \"key\" is missing",
        "seed.httppost2.clients[1].sampling_threshold: a number is expected",
        "seed.httppost2.clients[1].override_dnu: a number without a fraction",
        "seed.httppost2.clients[1].device_whitelist: an array of texts",
        "release.httppost: \"clients\" is missing"};

    const auto strict = sign(source, {"--strict"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_FALSE(fs::exists(path("bag")));
    const auto lenient = sign(source);
    EXPECT_EQ(lenient.status, 0);
    EXPECT_EQ(verify({"--strict"}).status, 1);
    for (const auto& errors : {strict.errors, lenient.errors, verify().errors})
        for (const std::string& finding : expected) EXPECT_THAT(errors, HasSubstr(": " + finding));
    EXPECT_EQ(std::count(lenient.errors.begin(), lenient.errors.end(), '\n'),
              static_cast<std::ptrdiff_t>(expected.size()));

    EXPECT_THAT(sign(write("empty.json", R"({"version": "1"})")).errors,
                HasSubstr("no environment has a section"));
}

TEST_F(StorebagProgram, InspectsForPeopleAndForPrograms) {
    ASSERT_EQ(sign(write("bag.toml", std::string(kToml) + "[release.ossel]\nsince = 2025-11-16T08:00:00Z\n"))
                  .status,
              0);
    const auto text = storebag({"inspect", path("bag")}).output;
    EXPECT_THAT(text, HasSubstr("signature         256 bytes, not checked\n"
                                "version           3.1\n"
                                "refresh_cycle     600\n"
                                "development       joulary\n"
                                "release           httppost ossel\n"));
    EXPECT_THAT(text, HasSubstr("\"client\": \"Alpha\""));

    const auto json = platform::parseJson(
        storebag({"inspect", path("bag"), "--json", "--public-key", path("public.der")}).output);
    ASSERT_TRUE(json && json->dictionary() != nullptr);
    const Dictionary& root = *json->dictionary();
    EXPECT_EQ(*root.find("signature"), Value(Dictionary{{"bytes", 256}, {"good", true}}));
    EXPECT_EQ(*root.find("version"), Value("3.1"));
    EXPECT_EQ(*root.find("environments"),
              Value(Dictionary{{"development", Array{"joulary"}}, {"release", Array{"httppost", "ossel"}}}));
    const Dictionary& release = *root.dictionary("bag")->dictionary("release");
    EXPECT_EQ(*release.dictionary("ossel")->string("since"), "2025-11-16T08:00:00Z");
}

TEST_F(StorebagProgram, MakesKeysThatOnlyTheirOwnerReadsAndNeverReplacesThemUnasked) {
    const std::vector<std::string> keygen{"keygen", "--private-key", path("new.pem"), "--public-key",
                                          path("new.der")};
    const mode_t mask = ::umask(0);
    const auto made = storebag(keygen);
    ::umask(mask);
    ASSERT_EQ(made.status, 0) << made.errors;
    EXPECT_EQ(modeOf(path("new.pem")), 0600u);
    EXPECT_EQ(modeOf(path("new.der")), 0644u);
    const std::string first = read("new.pem");
    const auto key = tools::SigningKey::initWithPEM(first);
    ASSERT_NE(key, nullptr);
    const Data der = key->publicDER();
    EXPECT_EQ(read("new.der"), std::string(der.begin(), der.end()));

    const auto refused = storebag(keygen);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.errors, HasSubstr("new.pem is there already"));
    EXPECT_EQ(read("new.pem"), first);
    // A public key alone is not replaced either: devices have it.
    fs::remove(path("new.pem"));
    EXPECT_EQ(storebag(keygen).status, 1);
    EXPECT_FALSE(fs::exists(path("new.pem")));

    auto forced = keygen;
    forced.emplace_back("--force");
    fs::permissions(path("new.der"), fs::perms::all);
    write("new.pem", first);
    EXPECT_EQ(storebag(forced).status, 0);
    EXPECT_NE(read("new.pem"), first);
    EXPECT_EQ(modeOf(path("new.pem")), 0600u);
    // Nothing unfinished stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(_folder), fs::directory_iterator()), 4);
}

TEST_F(StorebagProgram, ReplacesFilesOnly) {
    write("target", "kept");
    fs::create_symlink(path("target"), path("bag"));
    const auto result = sign(write("bag.toml", kToml));
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.errors, HasSubstr("not a regular file"));
    EXPECT_EQ(read("target"), "kept");
    EXPECT_THAT(storebag({"keygen", "--private-key", path("none/key")}).errors,
                HasSubstr("none/key: No such file"));
}

TEST_F(StorebagProgram, ToldWrongTellsItsUsage) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"resign"},
                                               {"sign", path("bag.toml")},
                                               {"keygen", "--bits", "1024"},
                                               {"verify", path("bag")},
                                               {"sign", "x", "--private-key", "y", "--format", "yaml"}})
        EXPECT_EQ(storebag(args).status, 2);
    const auto help = storebag({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, HasSubstr("Exit status"));
    EXPECT_EQ(storebag({"--version"}).status, 0);
}

}  // namespace
}  // namespace quorvane::test
