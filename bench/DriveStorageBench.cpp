// The drive storages against curl, both talking to the drive fake
// (tests/storage-drives/fake_drives.py) on loopback, for Google Drive and for OneDrive:
// a 256 MiB upload against curl sending the same chunks (8 MiB) or fragments (10 MiB) to a
// session this program opened (goal: at least 0.8 of curl's rate); a 64 MiB whole download
// and 64 ranged 1 MiB reads against curl with the same Range headers (0.8); listing 10,000
// files in 100 folders against curl fetching the same pages (0.7); and the upload's peak
// memory growth (goal: at most two chunks and 16 MiB). Ratios are curl's time over ours;
// each side runs three times, taking turns, and the better run counts.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchMemory.hpp"
#include "platform/Files.hpp"
#include "storage-drives/FormEncoding.hpp"
#include "storage-drives/GoogleDriveProvider.hpp"
#include "storage-drives/HTTPClient.hpp"
#include "storage-drives/OneDriveProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/FakeDrives.hpp"

using namespace vornhale;
using namespace vornhale::drives;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;

namespace {

// The printed labels spell these figures out as fixed text ("64 MiB whole download", "listing
// 10,000 files in 100 folders"), so a changed value needs its label changed too. Both sizes must
// stay whole MiB, the unit writeContent writes in.
constexpr std::int64_t uploadSize = 256LL << 20;
constexpr std::int64_t downloadSize = 64LL << 20;
// The ranged reads cover the medium file exactly: 64 reads of 1 MiB are its 64 MiB. More or larger
// reads would ask for bytes past its end.
constexpr int rangedReads = 64;
constexpr std::int64_t rangeSize = 1 << 20;
constexpr int folderCount = 100, filesPerFolder = 100;
constexpr int rounds = 3;

// The ratio is curl's time over ours, so above 1 means our side was faster: 0.5 s against curl's
// 0.4 s prints 0.80.
void line(const char* what, double ours, double curl) {
    std::printf("  %-44s ours %7.3f s   curl %7.3f s   ratio %.2f\n", what, ours, curl, curl / ours);
}

// Fills the file with pseudo-random bytes, one 1 MiB block at a time (131,072 words of 8 bytes).
// The seed is fixed, so each run sends the same bytes, and the medium file equals the first 64 MiB
// of the large one. A size that is not a whole number of MiB would be rounded up, as only full
// blocks are written.
fs::path writeContent(const fs::path& path, std::int64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::int64_t done = 0; done < size; done += 1 << 20) {
        for (auto& v : block) v = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    return path;
}

// Quotes a value for curl's config file. Nothing is escaped, so the text must not hold a double
// quote or a backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// One curl invocation over one connection: the entries of a config file, "next" between.
struct CurlConfig {
    // Buffered, so the file is complete only once the CurlConfig is destroyed. Callers end its
    // scope before they start curl on the same path.
    std::ofstream out;
    bool first = true;
    explicit CurlConfig(const fs::path& path) : out(path) {}
    void entry(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
               const std::string& bodyFile = "") {
        // "next" gives the following transfer its own set of options. Without it the headers and
        // body of one entry would carry over to the others, and each chunk would go out with
        // several Content-Range lines.
        if (!first) out << "next\n";
        first = false;
        // The method is named outright because data-binary alone would make curl send a POST,
        // while the chunks have to go as PUT. The output is repeated for each entry, as it belongs
        // to a single URL.
        out << "url = " << quoted(url) << "\nrequest = " << quoted(method) << "\noutput = \"/dev/null\"\n";
        for (const auto& h : headers) out << "header = " << quoted(h) << "\n";
        if (!bodyFile.empty()) out << "data-binary = " << quoted("@" + bodyFile) << "\n";
    }
};

// Gives the seconds curl took, or a negative number when it failed, which the caller has to check
// before comparing.
double curlWith(const fs::path& config) { return bench::timedCommand({"curl", "-sS", "-f", "-K", config.string()}); }

// Trades the refresh token for an access token that the hand-made requests and curl carry, apart
// from the provider's own sign-in. The status is not looked at: an answer that is not JSON, or has
// no access_token, ends in an exception from the JSON library.
std::string accessToken(const std::string& tokenURL, const std::string& refresh) {
    HTTPClient http;
    const std::string form = formEncoded({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
    auto answer = http.send(HTTPRequest{"POST", tokenURL, {{"Content-Type", "application/x-www-form-urlencoded"}}},
                            Bytes(form.begin(), form.end()));
    return nlohmann::json::parse(answer.body.begin(), answer.body.end())["access_token"];
}

// The chunk files of the content, and the session requests that send them.
void chunkRequests(CurlConfig& config, const fs::path& content, std::int64_t chunk, const std::string& url,
                   const std::vector<std::string>& extraHeaders) {
    std::ifstream in(content, std::ios::binary);
    std::vector<char> buffer(static_cast<std::size_t>(chunk));
    // The last chunk may be short. 256 MiB makes 32 chunks of 8 MiB, but 25 fragments of 10 MiB
    // and a 26th of 6 MiB.
    for (std::int64_t at = 0, n = 0; at < uploadSize; at += chunk, ++n) {
        const auto count = std::min(chunk, uploadSize - at);
        in.read(buffer.data(), count);
        const fs::path part = content.string() + "." + std::to_string(n);
        // The temporary stream closes at the end of this statement, so the part is whole on disk
        // before curl reads it. Part names depend only on the content's path and the number, so
        // later rounds and the other drive write over the same files.
        std::ofstream(part, std::ios::binary).write(buffer.data(), count);
        auto headers = extraHeaders;
        // The end of a Content-Range is inclusive, hence the minus one. The second 8 MiB chunk
        // reads "bytes 8388608-16777215/268435456", and the last 10 MiB fragment "bytes
        // 262144000-268435455/268435456".
        headers.push_back("Content-Range: bytes " + std::to_string(at) + "-" + std::to_string(at + count - 1) + "/" +
                          std::to_string(uploadSize));
        headers.push_back("Content-Type: application/octet-stream");
        config.entry("PUT", url, headers, part.string());
    }
}

// The GET pages of one listing, as the fake logged them after `since` requests.
std::vector<std::string> pagesAsked(testing::FakeDrives& fake, const std::string& origin, std::size_t since,
                                    const std::string& pathPart) {
    std::vector<std::string> urls;
    const auto log = fake.log();
    for (std::size_t i = since; i < log.size(); ++i) {
        const auto& r = log[i];
        const std::string path = r["path"];
        // Origin, method and path are all checked because the log holds the requests to every
        // origin of the fake. The URL is put together again with its query, so curl asks for the
        // very pages the provider asked for.
        if (r["origin"] == origin && r["method"] == "GET" && path.find(pathPart) != std::string::npos)
            urls.push_back(fake.origin(origin) + path + "?" + r["query"].get<std::string>());
    }
    return urls;
}

// What differs between the drives; the measuring is the same.
struct DriveUnderBench {
    // Filled by position in googleDrive and oneDrive, so a field moved here must move there too.
    // The name is also the start of the config files' names, which keeps the two drives' files
    // apart.
    const char* name;
    const char* uploadLabel;
    // Borrowed, as are the locals the functions below capture by reference. All of them belong to
    // the caller and outlive the call to measure, so a copy of this struct must not be kept beyond
    // it.
    StorageProvider& provider;
    std::int64_t chunk;
    std::string token;
    // The URL of a session for curl's upload, opened with the drive's own request.
    std::function<std::string()> openSession;
    // The URL and headers curl reads an object's content with.
    std::function<std::pair<std::string, std::vector<std::string>>(const std::string& ref)> contentRequest;
    // Makes the 10,000 files at the fake; gives the prefix to list them with.
    std::function<std::string()> makeListing;
    // The origin, and a part of the path, by which pagesAsked picks the listing's requests out of
    // the fake's log.
    std::string listOrigin, pagePath;
};

// Runs each pair of measurements in every round, ours first and then curl's, and keeps the
// smallest time of each. What curl needs for downloads, ranges and listing is prepared in round 0
// and used again; the upload's config is written anew each round, since it names a fresh session.
// A failure anywhere is only noted, and after the last round it replaces the figures with an error
// and a result of 1.
int measure(testing::FakeDrives& fake, const fs::path& folder, const fs::path& content, const fs::path& medium,
            const DriveUnderBench& drive) {
    auto& provider = drive.provider;
    const std::string bearer = "Authorization: Bearer " + drive.token;
    const std::string tag = drive.name;
    const fs::path chunks = folder / (tag + "-chunks");
    const fs::path pages = folder / (tag + "-pages");
    const fs::path ranges = folder / (tag + "-ranges");
    std::string ref, prefix;
    std::vector<std::string> wholeCommand;

    // The machine is shared: each side runs a few times, taking turns, and its best run counts.
    double ourUpload = 1e9, curlUpload = 1e9, ourWhole = 1e9, curlWhole = 1e9, ourRanged = 1e9, curlRanged = 1e9,
           ourList = 1e9, curlList = 1e9;
    std::int64_t growth = 0;
    bool wrong = false;
    // A negative time is a failed command, not a fast one. Passed to std::min it would win over
    // every real measurement, so it sets the flag instead.
    const auto best = [&wrong](double& kept, double measured) {
        if (measured < 0) wrong = true;
        else kept = std::min(kept, measured);
    };
    for (int round = 0; round < rounds; ++round) {
        // Must come before the upload, so that the high-water mark read afterwards belongs to this
        // upload and not to something earlier.
        bench::resetPeak();
        const auto before = bench::statusKiB("VmRSS:");
        auto start = Clock::now();
        // A new file each time, as curl's session makes: replacing one would add the removal
        // of the old content at the fake to our side alone.
        provider.upload("bench/big-" + std::to_string(round) + ".bin", content, uploadSize, nullptr);
        best(ourUpload, seconds(start));
        // Peak less the resident size before the upload, in KiB. From 40,960 to a peak of 61,440
        // it is 20,480, printed as 20 MiB. Unlike the times, the worst round counts.
        growth = std::max(growth, bench::statusKiB("VmHWM:") - before);
        {
            // Opening the session and writing the chunk files happen before curl's clock starts.
            // The enclosing block closes the config file before curl opens it.
            CurlConfig curl(chunks);
            chunkRequests(curl, content, drive.chunk, drive.openSession(), {});
        }
        best(curlUpload, curlWith(chunks));

        // Made after the first upload, whose peak memory counts from a process that has not
        // yet held anything larger.
        if (round == 0) {
            ref = *provider.upload("bench/medium.bin", medium, downloadSize, nullptr);
            // Asked for once: the same URL and headers serve curl's whole download and its ranged
            // reads in all the rounds.
            const auto [url, headers] = drive.contentRequest(ref);
            wholeCommand = {"curl", "-sS", "-f", "-o", "/dev/null"};
            for (const auto& h : headers) wholeCommand.insert(wholeCommand.end(), {"-H", h});
            wholeCommand.push_back(url);
            CurlConfig curl(ranges);
            for (int i = 0; i < rangedReads; ++i) {
                auto ranged = headers;
                // HTTP ranges include their last byte, while the ByteRange given to the provider
                // below ends one past it. Read 1 is "bytes=1048576-2097151" here and 1048576 to
                // 2097152 there.
                ranged.push_back("Range: bytes=" + std::to_string(i * rangeSize) + "-" +
                                 std::to_string((i + 1) * rangeSize - 1));
                curl.entry("GET", url, ranged);
            }
        }
        start = Clock::now();
        const auto whole = provider.download("bench/medium.bin", ref);
        best(ourWhole, seconds(start));
        if (whole.size() != static_cast<std::size_t>(downloadSize)) wrong = true;
        best(curlWhole, bench::timedCommand(wholeCommand));

        start = Clock::now();
        for (int i = 0; i < rangedReads; ++i)
            provider.download("bench/medium.bin", ref, ByteRange{i * rangeSize, (i + 1) * rangeSize});
        best(ourRanged, seconds(start));
        best(curlRanged, curlWith(ranges));

        if (round == 0) prefix = drive.makeListing();
        // Counted after makeListing, so that its requests to the fake are not taken for pages of
        // the listing measured next.
        const auto logged = fake.log().size();
        start = Clock::now();
        const auto listed = provider.list(prefix);
        best(ourList, seconds(start));
        // Only too few files count as wrong: the drive also holds the uploads under bench/, which
        // a wide enough prefix takes in.
        if (listed.size() < folderCount * filesPerFolder) wrong = true;
        if (round == 0) {
            CurlConfig curl(pages);
            // curl can only repeat pages the provider has already fetched, so this config has to
            // be written after the first listing.
            for (const auto& page : pagesAsked(fake, drive.listOrigin, logged, drive.pagePath)) curl.entry("GET", page, {bearer});
        }
        best(curlList, curlWith(pages));
    }
    if (wrong) {
        std::fprintf(stderr, "%s: an answer came back wrong, or curl failed\n", drive.name);
        return 1;
    }
    std::printf("%s storage against curl, on the drive fake over loopback (best of %d)\n", drive.name, rounds);
    line(drive.uploadLabel, ourUpload, curlUpload);
    line("64 MiB whole download", ourWhole, curlWhole);
    line("64 ranged 1 MiB reads", ourRanged, curlRanged);
    line("listing 10,000 files in 100 folders", ourList, curlList);
    std::printf("  %-44s %lld MiB (goal: at most %lld MiB)\n", "peak memory growth of the upload",
                static_cast<long long>(growth / 1024),
                static_cast<long long>(std::max<std::int64_t>(2 * drive.chunk, 16LL << 20) >> 20));
    return 0;
}

int googleDrive(testing::FakeDrives& fake, const fs::path& folder, const fs::path& content, const fs::path& medium) {
    fake.reset();
    // The fake is told of the same refresh token that the secret store holds below. The store's
    // key starts with the id given to the ProviderConfig, "G" here and "O" for OneDrive, so the
    // two have to change together.
    fake.seed({{"refresh_tokens", {"rt"}}});
    ProviderConfig config{"G", ProviderKind::googleDrive, "Drive", {{"clientID", "c"}}};
    auto secrets = std::make_shared<MemorySecretStore>(MemorySecretStore::Values{{"G.refreshToken", "rt"}});
    const DriveEnvironment environment{fake.origin("google_accounts") + "/auth", fake.origin("google_accounts") + "/token",
                                       fake.origin("google_apis")};
    GoogleDriveProvider provider(config, secrets, environment, {});
    provider.connect();
    const std::string token = accessToken(environment.tokenURL, "rt");
    HTTPClient http;
    return measure(
        fake, folder, content, medium,
        {"Google Drive", "256 MiB upload in 8 MiB chunks", provider, provider.tuning().chunkSize, token,
         [&] {
             // Opens a resumable session by hand. The request carries only metadata and the
             // announced total size; the address for the chunks comes back in the location header.
             const std::string meta = R"({"name":"curl.bin","parents":["root"]})";
             auto opened = http.send(HTTPRequest{"POST", provider.uploadURL("/files", {{"uploadType", "resumable"}}),
                                                 {{"Authorization", "Bearer " + token},
                                                  {"Content-Type", "application/json; charset=UTF-8"},
                                                  {"X-Upload-Content-Length", std::to_string(uploadSize)}}},
                                     Bytes(meta.begin(), meta.end()));
             return opened.header("location").value_or("");
         },
         [&](const std::string& ref) {
             // alt=media asks for the file's bytes; without it the same URL answers with its
             // metadata.
             return std::make_pair(provider.apiURL("/files/" + percentEncoded(ref), {{"alt", "media"}}),
                                   std::vector<std::string>{"Authorization: Bearer " + token});
         },
         [&] {
             std::vector<std::string> folders, names;
             for (int f = 0; f < folderCount; ++f) folders.push_back("folder-" + std::to_string(f));
             for (int n = 0; n < filesPerFolder; ++n) names.push_back("file-" + std::to_string(n));
             // Two steps, because files are placed by their parent's id: one command makes the 100
             // folders and returns their ids, then one command for each id adds its 100 files.
             const auto ids = fake.command("/google/bulk", {{"parent", provider.appFolderIDs().front()},
                                                            {"names", folders}, {"folder", true}})["ids"];
             for (const auto& id : ids) fake.command("/google/bulk", {{"parent", id}, {"names", names}, {"content", "x"}});
             provider.connect();
             return std::string();
         },
         "google_apis", "/drive/v3/files"});
}

int oneDrive(testing::FakeDrives& fake, const fs::path& folder, const fs::path& content, const fs::path& medium) {
    fake.reset();
    fake.seed({{"refresh_tokens", {"rt"}}});
    ProviderConfig config{"O", ProviderKind::oneDrive, "OneDrive", {{"clientID", "c"}}};
    auto secrets = std::make_shared<MemorySecretStore>(MemorySecretStore::Values{{"O.refreshToken", "rt"}});
    const DriveEnvironment environment{fake.origin("microsoft_login") + "/common/oauth2/v2.0/authorize",
                                       fake.origin("microsoft_login") + "/common/oauth2/v2.0/token",
                                       fake.origin("graph") + "/v1.0"};
    OneDriveProvider provider(config, secrets, environment, {});
    provider.connect();
    const std::string token = accessToken(environment.tokenURL, "rt");
    HTTPClient http;
    return measure(
        fake, folder, content, medium,
        {"OneDrive", "256 MiB upload in 10 MiB fragments", provider, provider.tuning().fragmentSize, token,
         [&] {
             // Each round opens a session for the same name, curl.bin, so a file left by an
             // earlier round has to be replaced and not count as a conflict.
             const std::string body = R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
             auto opened = http.send(
                 HTTPRequest{"POST",
                             provider.graphURL("/me/drive/items/" + provider.rootFolderID() + ":/curl.bin:/createUploadSession"),
                             {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}},
                 Bytes(body.begin(), body.end()));
             return nlohmann::json::parse(opened.body.begin(), opened.body.end()).value("uploadUrl", std::string());
         },
         [&](const std::string& ref) {
             // The pre-authorised link the content request points to, as the storage follows it.
             auto redirect = http.send(HTTPRequest{"GET", provider.graphURL("/me/drive/items/" + ref + "/content"),
                                                   {{"Authorization", "Bearer " + token}}},
                                       std::nullopt, RedirectPolicy::stop);
             return std::make_pair(redirect.header("location").value_or(""), std::vector<std::string>{});
         },
         [&] {
             std::vector<std::string> paths;
             for (int f = 0; f < folderCount; ++f)
                 for (int n = 0; n < filesPerFolder; ++n)
                     paths.push_back("list/folder-" + std::to_string(f) + "/file-" + std::to_string(n));
             // Here files are named by their whole path, so one command makes all 10,000. The
             // prefix returned below keeps the uploads under bench/ out of the listing.
             fake.command("/graph/bulk", {{"paths", paths}, {"content", "x"}});
             return std::string("list/");
         },
         "graph", "/children"});
}

int run(const fs::path& folder) {
    auto* fake = testing::FakeDrives::shared();
    if (!fake) {
        std::fprintf(stderr, "bench_DriveStorageBench: the drive fake did not start (python3?)\n");
        return 1;
    }
    // Written once and shared by both drives, so their uploads send identical bytes.
    const auto content = writeContent(folder / "content.bin", uploadSize);
    const auto medium = writeContent(folder / "medium.bin", downloadSize);
    const int google = googleDrive(*fake, folder, content, medium);
    const int one = oneDrive(*fake, folder, content, medium);
    // Both drives are measured even if the first fails; the result is the first one that is not
    // zero.
    return google != 0 ? google : one;
}

} // namespace

int main() { return bench::inBenchFolder({.name = "vornhale-drive-storage-bench", .label = "bench_DriveStorageBench"}, run); }
