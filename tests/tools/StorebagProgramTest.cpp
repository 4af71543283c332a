#include "platform/crypto/Crypto.h"
#include "platform/formats/Json.h"
#include "platform/formats/PropertyList.h"
#include "platform/formats/TomlFile.h"
#include "platform/value/Bytes.h"
#include "tests/support/ChildProcess.h"
#include "tests/tools/SigningFixture.h"
#include "tests/tools/Words.h"
#include "tools/storebag/SignStorebag.h"
#include "tools/storebag/SigningKey.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <span>

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::string textOf(std::span<const std::uint8_t> bytes) {
    return std::string(platform::textOf(bytes));
}

constexpr const char* kToml = R"(version = "3.1"
refresh_cycle = 600
[release.httppost]
display_url = "https://example.org/see"
[[release.httppost.clients]]
client = "Alpha"
locale_whitelist = ["US"]
sampling_threshold = 0.5
expedite = 1
filters = [{ key = "_sessionID", action = "sha256" }]
[development.joulary]
)";

ProgramResult storebag(const std::string& words) {
    return runProgram(commandLine(QUORVANE_STOREBAG, words));
}
ProgramResult sign(const std::string& source, const std::string& further = "") {
    return storebag("sign " + source + " --private-key private.pem --output bag" + further);
}
ProgramResult verify(const std::string& further = "") {
    return storebag("verify bag --public-key public.der" + further);
}

Dictionary dictionaryOf(const std::string& plist) {
    const auto parsed = platform::parsePropertyList(platform::bytesOf(plist));
    return parsed && parsed->dictionary() != nullptr ? *parsed->dictionary() : Dictionary();
}

/// Has the public key, too, and a bag's source.
class StorebagProgram : public SigningFixture {
  protected:
    StorebagProgram() {
        write("public.der", textOf(key().publicDER()));
        write("bag.toml", kToml);
    }

    /// The bag in the envelope.
    std::string signedBytes() const {
        return textOf(*platform::base64Decode(*dictionaryOf(read("bag")).string("bag")));
    }
};

TEST_F(StorebagProgram, SignsTheSameBagFromEverySourceAndVerifiesItAlsoInPipes) {
    const Dictionary bag = *platform::parseToml(kToml, "bag.toml");
    write("bag.json", *platform::prettyJson(bag));
    write("xml.plist", textOf(*platform::xmlPropertyList(Value(bag))));
    write("binary.plist", textOf(*platform::binaryPropertyList(Value(bag))));
    for (const char* source : {"bag.toml", "bag.json", "xml.plist", "binary.plist"}) {
        const auto result = sign(source);
        EXPECT_EQ(result.status, 0) << source << result.errors;
        EXPECT_EQ(result.errors, "") << source;
        EXPECT_EQ(dictionaryOf(signedBytes()), bag) << source;
        const auto verdict = verify(" --strict");
        EXPECT_EQ(verdict.status, 0) << verdict.errors;
        EXPECT_EQ(verdict.output, "bag: good\n");
    }

    const auto result = runProgram({"/bin/sh", "-c",
                                    "cat bag.json | \"$PROGRAM\" sign - --format json --private-key "
                                    "private.pem | \"$PROGRAM\" verify - --public-key public.der"},
                                   {{"PROGRAM", QUORVANE_STOREBAG}});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, "standard input: good\n");
}

TEST_F(StorebagProgram, TellsWhatIsWrongWithAnEnvelope) {
    ASSERT_EQ(sign("bag.toml").status, 0);
    const Dictionary good = dictionaryOf(read("bag"));
    const auto expectReason = [](const std::string& expected) {
        const auto result = verify();
        EXPECT_EQ(result.status, 1) << expected;
        EXPECT_EQ(result.output, "") << expected;
        EXPECT_THAT(result.errors, HasSubstr("bag: "));
        EXPECT_THAT(result.errors, HasSubstr(expected));
    };
    const auto writeEnvelope = [&](const char* key, const std::optional<std::string>& text) {
        Dictionary envelope = good;
        envelope.remove(key);
        if (text) envelope.set(key, *text);
        write("bag", textOf(*platform::xmlPropertyList(Value(envelope))));
    };
    std::string tampered = signedBytes();
    tampered.replace(tampered.find("Alpha"), 5, "Gamma");
    writeEnvelope("bag", platform::base64Encode(platform::bytesOf(tampered)));
    expectReason("the signature is not good for");
    const auto inspected = storebag("inspect bag --public-key public.der");
    EXPECT_EQ(inspected.status, 1);
    EXPECT_THAT(inspected.output, HasSubstr("256 bytes, NOT GOOD"));

    writeEnvelope("signature", std::nullopt);
    expectReason("\"signature\" is missing");
    writeEnvelope("bag", "abc");
    expectReason("\"bag\" is no base64 text");
    write("bag", kToml);
    expectReason("the envelope is no property list");
    fs::remove("bag");
    expectReason("No such file");
}

TEST_F(StorebagProgram, RefusesKeysThatAreNone) {
    ASSERT_EQ(sign("bag.toml").status, 0);
    write("public.der", textOf(tools::SigningKey::generate()->publicDER()));
    EXPECT_THAT(verify().errors, HasSubstr("not good for"));
    write("public.der", read("private.pem"));
    EXPECT_THAT(verify().errors, HasSubstr("public.der: no RSA public key in DER form"));

    fs::remove("bag");
    write("private.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
    const auto result = sign("bag.toml");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.errors, HasSubstr("private.pem: no unencrypted RSA private key in PEM form"));
    EXPECT_FALSE(fs::exists("bag"));
    EXPECT_THAT(storebag("keygen --private-key none/key").errors, HasSubstr("none/key: No such file"));
}

TEST_F(StorebagProgram, NamesTheFileAndThePlaceOfAMalformedSourceAndReplacesFilesOnly) {
    struct Source {
        std::string name;
        std::optional<std::string> text;
        std::string reason;
    };
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    const std::vector<Source> wrong{
        {"a.toml", "version = \"1\"\nrefresh_cycle = 6x\n", "a.toml: line 2: refresh_cycle: "},
        {"a.json", "{\"version\": \"1\",\n \"release\": {,}}", "a.json: line 2, column "},
        {"b.json", "{\"version\": null}", "null has no value"},
        {"c.json", "[1]", "c.json: a bag is a dictionary"},
        {"d.json", R"({"version": "1", "release": {"ossel": {"list": [1, "\u0001"]}}})",
         "d.json: release.ossel.list[1]: a property list cannot hold"},
        {"e.json", "{\"a\":" + deep + "}", "nested too deeply"},
        {"b.toml", "a = " + deep, "b.toml: line 1: a: is nested deeper than 128 levels"},
        {"a.plist", "<plist version=\"1.0\"><dict><key>a</key></plist>", "a.plist: "},
        {"absent.toml", std::nullopt, "absent.toml: No such file"},
        {"./.toml", std::nullopt, "--format"},
        {"a.txt", kToml, "a.txt: say with --format"}};
    for (const auto& [name, text, reason] : wrong) {
        if (text) write(name, *text);
        const auto result = sign(name);
        EXPECT_GT(result.status, 0) << name;
        EXPECT_THAT(result.errors, HasSubstr(reason));
        EXPECT_FALSE(fs::exists("bag")) << name;
    }
    EXPECT_EQ(sign("a.txt", " --format toml").status, 0);

    // And only a file is replaced.
    fs::remove("bag");
    fs::create_symlink("a.txt", "bag");
    const auto result = sign("bag.toml");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.errors, HasSubstr("not a regular file"));
    EXPECT_EQ(read("a.txt"), kToml);
}

TEST_F(StorebagProgram, WarnsOfWhatADaemonWouldNotTake) {
    write("bag.toml", R"(version = "1"
refresh_cycle = "daily"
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
        "refresh_cycle: a number of seconds",
        "staging: no environment; these are development, velmora_internal, seed, release",
        "seed.httpost: no such backend",
        "seed.dashboard.ip: an IPv4 address",
        "seed.dashboard.port: a number from 1 to 65535",
        "seed.uploadserver: \"post_url\" is missing",
        "seed.httppost2.display_url: an https or http URL",
        "seed.httppost2.clients[0].client: a text",
        "seed.httppost2.clients[0]: no key of the name \"evnt_threshold\" is read; did you mean \"event_threshold\"?",
        "seed.httppost2.clients[0]: without \"locale_whitelist\" no session",
        "seed.httppost2.clients[0]: without \"sampling_threshold\" no session",
        "seed.httppost2.clients[1]: without \"filters\" no session",
        "seed.httppost2.clients[1]: without \"locale_whitelist\" no session",
        "seed.httppost2.clients[1]: never counts, since clients[0] comes first",
        "seed.httppost2.clients[0].filters[0].action: \"remove\" or \"sha256\"",
        "seed.httppost2.clients[0].filters[1]: \"key\" is missing",
        "seed.httppost2.clients[1].sampling_threshold: a share of sessions, from 0 to 1, is expected",
        "seed.httppost2.clients[1].override_dnu: a number without a fraction",
        "seed.httppost2.clients[1].device_whitelist: an array of texts",
        "release.httppost: \"clients\" is missing"};

    const auto strict = sign("bag.toml", " --strict");
    EXPECT_EQ(strict.status, 1);
    EXPECT_FALSE(fs::exists("bag"));
    const auto lenient = sign("bag.toml");
    EXPECT_EQ(lenient.status, 0);
    EXPECT_EQ(verify(" --strict").status, 1);
    const auto verdict = verify();
    EXPECT_EQ(verdict.status, 0);
    for (const auto& errors : {strict.errors, lenient.errors, verdict.errors})
        for (const std::string& finding : expected) EXPECT_THAT(errors, HasSubstr(": " + finding));
    EXPECT_EQ(std::count(lenient.errors.begin(), lenient.errors.end(), '\n'),
              static_cast<std::ptrdiff_t>(expected.size()));
}

TEST_F(StorebagProgram, RefusesABagThatNoDeviceTakes) {
    for (const auto& [source, reason] :
         {std::pair{R"({"version": "1"})", "no device takes a bag without a section of an environment"},
          {R"({"version": "1", "seed": "httppost"})", "without a section of an environment"},
          {R"({"version": 1, "seed": {}})", "no device takes a bag without a version"}}) {
        write("refused.json", source);
        fs::remove("bag");
        const auto refused = sign("refused.json");
        EXPECT_EQ(refused.status, 1) << source;
        EXPECT_THAT(refused.errors, HasSubstr(std::string("refused.json: ")));
        EXPECT_THAT(refused.errors, HasSubstr(reason));
        EXPECT_FALSE(fs::exists("bag")) << source;

        write("bag", textOf(*tools::signStorebag(*platform::parseJson(source)->dictionary(), key())));
        const auto verdict = verify();
        EXPECT_EQ(verdict.status, 1) << source;
        EXPECT_THAT(verdict.errors, HasSubstr(reason));
    }
}

TEST_F(StorebagProgram, InspectsForPeopleAndForPrograms) {
    write("bag.toml", std::string(kToml) + "[release.ossel]\nsince = 2025-11-16T08:00:00Z\n");
    ASSERT_EQ(sign("bag.toml").status, 0);
    const auto text = storebag("inspect bag").output;
    EXPECT_THAT(text, HasSubstr("signature         256 bytes, not checked\n"
                                "version           3.1\n"
                                "refresh_cycle     600\n"
                                "development       joulary\n"
                                "release           httppost ossel\n"));
    EXPECT_THAT(text, HasSubstr("\"client\": \"Alpha\""));

    const auto json = platform::parseJson(storebag("inspect bag --json --public-key public.der").output);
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
    const auto modeOf = [](const char* file) {
        struct stat status {};
        return ::stat(file, &status) == 0 ? status.st_mode & 07777 : 0;
    };
    const std::string keygen = "keygen --private-key new.pem --public-key new.der";
    const mode_t mask = ::umask(0);
    const auto made = storebag(keygen);
    ::umask(mask);
    ASSERT_EQ(made.status, 0) << made.errors;
    EXPECT_EQ(modeOf("new.pem"), 0600u);
    EXPECT_EQ(modeOf("new.der"), 0644u);
    const std::string first = read("new.pem");
    const auto key = tools::SigningKey::initWithPEM(first);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(read("new.der"), textOf(key->publicDER()));

    const auto refused = storebag(keygen);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.errors, HasSubstr("new.pem is there already"));
    EXPECT_EQ(read("new.pem"), first);
    // A public key alone is not replaced either: devices have it.
    fs::remove("new.pem");
    EXPECT_EQ(storebag(keygen).status, 1);
    EXPECT_FALSE(fs::exists("new.pem"));

    fs::permissions("new.der", fs::perms::all);
    write("new.pem", first);
    EXPECT_EQ(storebag("keygen --force --private-key new.pem --public-key none/new.der").status, 1);
    EXPECT_EQ(read("new.pem"), first) << "the key whose public one the devices have";
    EXPECT_EQ(storebag(keygen + " --force").status, 0);
    EXPECT_NE(read("new.pem"), first);
    EXPECT_EQ(modeOf("new.pem"), 0600u);
    // Nothing unfinished stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 5);
}

TEST_F(StorebagProgram, ToldWrongTellsItsUsage) {
    for (const char* words : {"", "resign", "sign bag.toml", "keygen --bits 1024", "verify bag",
                              "sign bag.toml --private-key private.pem --format yaml"})
        EXPECT_EQ(storebag(words).status, 2) << words;
    const auto help = storebag("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, HasSubstr("Exit status"));
    EXPECT_EQ(storebag("--version").status, 0);
}

}  // namespace
}  // namespace quorvane::test
