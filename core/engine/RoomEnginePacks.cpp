// Packs of small files: grouping them by folder, and uploading each group as one
// `.pack.zip` archive whose members get content rows pointing into it.
#include "core/engine/RoomEngine.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "core/config/Classifier.hpp"
#include "core/engine/EngineError.hpp"
#include "core/config/Placement.hpp"
#include "platform/Files.hpp"
#include "platform/Sha256.hpp"
#include "storage/Hashing.hpp"
#include "storage/PackZip.hpp"

namespace vornhale {

namespace {

// Most members one archive can count.
constexpr std::size_t mostMembers = 65535;
// Top-level folders up to this many get packs of their own; more are gathered together.
constexpr std::size_t mostFolderGroups = 100;
// Files in the folder's root up to this many go one by one.
constexpr std::size_t mostLoneRootFiles = 10;
// Members that cannot be read, and packs that cannot be staged or placed.
constexpr std::int64_t unreadableDelay = 120;
constexpr std::int64_t noPlaceDelay = 600;
constexpr std::int64_t failureDelay = 60;
// Stored packs wait for their records until this many members wait, or the first has waited
// this long; a stop records them before the engine ends. A crash meanwhile has their files
// uploaded again, and the objects deleted by the sweep, as each was listed before it was sent.
constexpr std::size_t mostWaitingMembers = 16384;
constexpr std::chrono::seconds mostRecordWait{3};

// A path's names, split at "/" with empty pieces left out.
std::vector<std::string> components(std::string_view path) { return PathFacts(path, 0).components; }

std::vector<std::string> folderComponents(std::string_view path) {
    auto parts = components(path);
    if (!parts.empty()) parts.pop_back();
    return parts;
}

// The leading elements both share.
std::vector<std::string> commonPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return {a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n)};
}

// A member's path relative to the folder that holds the archive: the pack's last common
// folder and what lies below it.
std::string memberName(std::string_view path, std::size_t common) {
    const auto parts = components(path);
    const std::size_t drop = std::min(common > 0 ? common - 1 : 0, parts.size());
    std::string name;
    for (std::size_t i = drop; i < parts.size(); ++i) {
        if (!name.empty()) name += '/';
        name += parts[i];
    }
    return name;
}

std::chrono::system_clock::time_point modified(std::int64_t nanoseconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

} // namespace

std::vector<std::vector<FileRecord>> RoomEngine::planPacks(const std::vector<FileRecord>& records, std::int64_t target,
                                                           const PackWeight& weight) {
    std::map<std::string, std::vector<FileRecord>> folders; // in ascending order of their names
    std::vector<FileRecord> roots;
    for (const auto& record : records) {
        std::string_view path = record.path;
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos)
            roots.push_back(record);
        else
            folders[std::string(path.substr(0, slash))].push_back(record);
    }

    std::vector<std::vector<FileRecord>> groups;
    const auto append = [&groups](std::vector<std::vector<FileRecord>> more) {
        for (auto& g : more) groups.push_back(std::move(g));
    };
    if (folders.size() <= mostFolderGroups) {
        for (const auto& [name, members] : folders) append(packGroups(members, target, weight));
    } else {
        std::vector<FileRecord> all;
        for (const auto& [name, members] : folders) all.insert(all.end(), members.begin(), members.end());
        append(packGroups(all, target, weight));
    }
    if (roots.size() <= mostLoneRootFiles) {
        for (auto& record : roots) groups.push_back({std::move(record)});
    } else {
        append(packGroups(roots, target, weight));
    }
    return groups;
}

std::vector<std::vector<FileRecord>> RoomEngine::packGroups(const std::vector<FileRecord>& records, std::int64_t target,
                                                            const PackWeight& weight) {
    std::vector<std::pair<std::vector<std::string>, const FileRecord*>> sorted;
    sorted.reserve(records.size());
    for (const auto& record : records) sorted.emplace_back(folderComponents(record.path), &record);
    // A folder's own files come before those of its subfolders.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second->path < b.second->path;
    });

    std::vector<std::vector<FileRecord>> groups;
    std::vector<FileRecord> group;
    std::int64_t groupWeight = 0;
    std::vector<std::string> common;
    for (const auto& [folder, record] : sorted) {
        if (!group.empty()) {
            auto shared = commonPrefix(common, folder);
            // A pack of a quarter of the target ends rather than reach outside its folder.
            const bool close = groupWeight >= target || group.size() >= mostMembers ||
                               (groupWeight >= target / 4 && shared.size() < common.size());
            if (close) {
                groups.push_back(std::exchange(group, {}));
                groupWeight = 0;
            } else {
                common = std::move(shared);
            }
        }
        if (group.empty()) common = folder;
        group.push_back(*record);
        const std::int64_t w = weight(*record);
        if (__builtin_add_overflow(groupWeight, w, &groupWeight))
            groupWeight = std::numeric_limits<std::int64_t>::max();
    }
    if (!group.empty()) groups.push_back(std::move(group));
    return groups;
}

void RoomEngine::putOff(const std::vector<Entry>& entries, std::int64_t seconds) {
    for (const auto& entry : entries) {
        forgetUploading(entry.record.id);
        setDueQuietly(entry.record.id, options_.clock() + seconds);
    }
}

void RoomEngine::savePackBlobs(const std::map<std::string, std::uint64_t>& offsets,
                               const std::map<std::string, std::int64_t>& sizes, const std::string& providerID,
                               const std::string& key, const std::optional<std::string>& ref, const std::string& pack,
                               std::int64_t now) {
    std::vector<BlobRecord> members;
    members.reserve(offsets.size());
    for (const auto& [hash, offset] : offsets)
        members.push_back(BlobRecord{.hash = hash,
                                     .size = sizes.at(hash),
                                     .provider = providerID,
                                     .key = key,
                                     .ref = ref,
                                     .offset = static_cast<std::int64_t>(offset),
                                     .pack = pack});
    store_->saveAll(members, now);
}

RoomEngine::PreparedMember RoomEngine::prepareMember(Bytes&& content, const HostFile& version) {
    // Hashed and headed before the content goes into its member, which keeps the bytes
    // themselves when they are stored as they are.
    PreparedMember prepared{.version = version, .hash = hashing::sha256(content), .header = {}, .member = {}};
    const std::size_t head = std::min(content.size(), Classifier::textHeaderSize);
    prepared.header.assign(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(head));
    prepared.member = PackZip::prepare(std::move(content));
    return prepared;
}

std::size_t RoomEngine::packMemberLimit() const {
    return static_cast<std::size_t>(std::max<std::int64_t>(options_.packThreshold, 0));
}

bool RoomEngine::stagedPackHolds(const std::filesystem::path& staging, const std::map<std::string, std::uint64_t>& offsets,
                                 const std::map<std::string, std::int64_t>& sizes) {
    std::optional<PackZip::Reader> reader;
    try {
        reader = PackZip::Reader::open(files::readFile(staging));
    } catch (const std::exception& e) {
        log_.error("could not read back a staged pack: {}", e.what());
        return false;
    }
    if (!reader) {
        log_.error("a staged pack does not read back as an archive");
        return false;
    }
    for (const auto& [hash, offset] : offsets) {
        const auto size = static_cast<std::uint64_t>(sizes.at(hash));
        // A stored member is hashed where it lies; a deflated one once inflated.
        std::optional<std::string> found;
        if (const auto stored = reader->storedMember(offset, size))
            found = hashing::sha256(*stored);
        else if (const auto member = reader->inflate(offset, size))
            found = hashing::sha256(*member);
        if (found != hash) {
            log_.error("a staged pack does not read back as it was written: a member's content differs");
            return false;
        }
    }
    return true;
}

void RoomEngine::keepStoredPack(StoredPack pack) {
    std::lock_guard guard(storedLock_);
    if (storedPacks_.empty()) storedSince_ = std::chrono::steady_clock::now();
    storedMembers_ += pack.entries.size();
    storedPacks_.push_back(std::move(pack));
}

bool RoomEngine::storedPacksDue() const {
    std::lock_guard guard(storedLock_);
    return !storedPacks_.empty() &&
           (storedMembers_ >= mostWaitingMembers || std::chrono::steady_clock::now() - storedSince_ >= mostRecordWait);
}

std::unordered_set<std::uint64_t> RoomEngine::storedPackMembers() const {
    std::unordered_set<std::uint64_t> ids;
    std::lock_guard guard(storedLock_);
    for (const auto& pack : storedPacks_)
        for (const auto& entry : pack.entries) ids.insert(entry.record.id);
    return ids;
}

void RoomEngine::recordStoredPacks() {
    std::vector<StoredPack> packs;
    {
        std::lock_guard guard(storedLock_);
        packs.swap(storedPacks_);
        storedMembers_ = 0;
    }
    if (packs.empty()) return;
    // One transaction for them all. Each member's look at the host is made with the record's
    // lock held, so a change recorded meanwhile lands after its settling, never under it.
    const std::int64_t now = options_.clock();
    std::vector<std::uint64_t> synced;
    try {
        store_->db()->transaction([&] {
            synced.clear();
            for (const auto& pack : packs)
                savePackBlobs(pack.offsets, pack.sizes, pack.reservation.providerID, pack.reservation.key, pack.ref,
                              pack.pack, now);
            // The members still as sent are recorded synced all at once.
            std::vector<RoomStore::Attachment> attached;
            for (const auto& pack : packs) {
                for (const auto& entry : pack.entries) {
                    if (const auto current = stillAsSent(entry.record, entry.version))
                        attached.push_back({.id = entry.record.id, .blob = entry.hash, .size = current->size, .mtime = current->mtime});
                    else
                        keepSentVersion(entry.record, entry.hash);
                }
                logEvent(RoomEvent::Kind::uploaded, pack.name, pack.reservation.providerID, pack.total);
            }
            store_->attachAll(attached, options_.clock());
            for (const auto& file : attached) synced.push_back(file.id);
        });
    } catch (const std::exception& e) {
        // None of it stays: the objects are stored but none of their members is recorded.
        log_.error("could not record the members of stored packs: {}", e.what());
        for (const auto& pack : packs) {
            keepUnrecorded(pack.reservation.providerID, pack.reservation.key, pack.ref);
            try {
                failedUpload(pack.reservation.providerID, std::make_exception_ptr(UnrecordedUpload(e.what())), {},
                             pack.name, pack.length);
            } catch (const std::exception&) {
                // The failure's event could not be written either; the members wait all the same.
            }
            putOff(pack.entries, failureDelay);
            releaseKey(pack.reservation);
        }
        return;
    }
    for (const auto& pack : packs) releaseKey(pack.reservation);
    if (!synced.empty()) withRuntime([](Runtime& r) { r.agedFreeWanted = true; });
    if (uploadDidSettle_)
        for (const auto id : synced) uploadDidSettle_(id);
}

void RoomEngine::letGo(const PreparedMembers& prepared) {
    for (const auto& [id, member] : prepared) forgetUploading(id);
}

void RoomEngine::uploadPack(const PackUpload& job, std::stop_token stop) {
    PreparedMembers none;
    PreparedMembers& ready = job.prepared ? *job.prepared : none;
    if (withRuntime([](Runtime& r) { return r.networkPaused; })) {
        letGo(ready);
        return;
    }

    // Every member read first (most were read while their batch was weighed), so that one
    // look at the record finds which of them are stored already.
    std::vector<std::pair<const FileRecord*, PreparedMember>> read;
    read.reserve(job.records.size());
    // Members that grew past a pack member's size since they were judged go on their own.
    std::vector<FileRecord> grown;
    for (const auto& record : job.records) {
        // A stop (an unmount, the application quitting) waits for nothing more: what was read
        // so far is let go, and every member keeps its due time for the next run.
        if (stop.stop_requested()) {
            for (const auto& [member, prepared] : read) forgetUploading(member->id);
            letGo(ready);
            return;
        }
        if (auto node = ready.extract(record.id)) {
            read.emplace_back(&record, std::move(node.mapped()));
            continue;
        }
        markUploading(record.id);
        try {
            auto [content, version] = host_->readAtMost(record.id, packMemberLimit());
            read.emplace_back(&record, prepareMember(std::move(content), version));
        } catch (const PosixError& e) {
            forgetUploading(record.id);
            if (e.code() == EFBIG)
                grown.push_back(record);
            else
                setDueQuietly(record.id, options_.clock() + unreadableDelay);
        } catch (const std::exception&) {
            forgetUploading(record.id);
            setDueQuietly(record.id, options_.clock() + unreadableDelay);
        }
    }
    std::vector<std::string> hashes;
    hashes.reserve(read.size());
    for (const auto& [record, member] : read) hashes.push_back(member.hash);
    const auto stored = storedBlobs(hashes);

    std::vector<Entry> entries;
    for (auto& [record, member] : read) {
        if (record->fileClass != FileClass::database && Classifier::looksLikeDatabase(member.header)) {
            forgetUploading(record->id);
            treatAsDatabase(*record);
            continue;
        }
        classifyByHeader(*record, member.header);
        if (stored.contains(member.hash)) {
            settleUpload(*record, member.hash, member.version);
            continue;
        }
        entries.push_back(Entry{.record = *record,
                                .version = member.version,
                                .hash = std::move(member.hash),
                                .member = std::move(member.member)});
    }
    for (const auto& record : grown) uploadFile(record, stop);
    if (entries.empty()) return;
    if (entries.size() == 1) {
        // One file left: sent on its own, from a fresh copy.
        forgetUploading(entries.front().record.id);
        uploadFile(entries.front().record, stop);
        return;
    }

    std::vector<std::string> common = folderComponents(entries.front().record.path);
    for (std::size_t i = 1; i < entries.size(); ++i)
        common = commonPrefix(common, folderComponents(entries[i].record.path));
    PackZip::Builder builder;
    std::map<std::string, std::uint64_t> offsets;
    std::map<std::string, std::int64_t> sizes;
    try {
        std::vector<std::string> names;
        names.reserve(entries.size());
        std::size_t local = 0, central = 0;
        for (const auto& entry : entries) {
            names.push_back(memberName(entry.record.path, common.size()));
            local += PackZip::localHeaderSize + names.back().size() + entry.member.deflated.stored.size();
            central += PackZip::centralHeaderSize + names.back().size();
        }
        // Room for the whole archive at once: grown member by member, its bytes would be
        // copied again at every step.
        builder.local.reserve(local);
        builder.central.reserve(central);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            // The first member with a content carries it for all.
            if (offsets.contains(entry.hash)) continue;
            offsets[entry.hash] = PackZip::archive(builder, names[i], entry.member, modified(entry.version.mtime));
            sizes[entry.hash] = static_cast<std::int64_t>(entry.member.size);
        }
    } catch (const std::exception& e) {
        // Only a member past the archive's limits gets here; the grouping keeps packs below them.
        log_.error("could not build a pack: {}", e.what());
        putOff(entries, noPlaceDelay);
        return;
    }
    for (auto& entry : entries) entry.member = {};
    // The members as they are, then the directory: written and hashed in those two pieces.
    const Bytes tail = PackZip::centralDirectory(builder);
    std::int64_t total = 0;
    for (const auto& [hash, size] : sizes) total += size;
    const std::string name = std::to_string(entries.size()) + " small files";
    const auto length = static_cast<std::int64_t>(builder.local.size() + tail.size());
    Sha256 hasher;
    hasher.update(builder.local);
    hasher.update(tail);
    const auto digest = hasher.finish();
    const std::string archiveHash = hashing::hex(digest);

    const std::string pack = Uuid::random().lowerText();
    const std::filesystem::path staging = layout_.staging() / pack;
    try {
        files::Fd fd = files::openFile(staging, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        files::writeAll(fd.get(), builder.local.data(), builder.local.size());
        files::writeAll(fd.get(), tail.data(), tail.size());
    } catch (const std::exception&) {
        putOff(entries, noPlaceDelay);
        discardStaging(staging);
        return;
    }
    builder = {};
    // What is sent is the staged file, so it is read back as the fetching side will read it:
    // a member that does not come out as it went in sends nothing, and the files wait again.
    if (!stagedPackHolds(staging, offsets, sizes)) {
        putOff(entries, noPlaceDelay);
        discardStaging(staging);
        return;
    }

    const auto choice = placeUpload(length);
    if (!choice) {
        putOff(entries, noPlaceDelay);
        discardStaging(staging);
        return;
    }
    const std::string providerID = choice->providerID;
    const Uuid transfer = registerUpload(name, providerID, length);

    std::optional<KeyReservation> reservation;
    try {
        const auto storage = provider(providerID, stop);
        leaveStorageNote(*storage, providerID, stop);
        reservation = reserveKey(*storage, providerID, std::nullopt,
                                 [&](const KeyPlanner& planner, const KeyPlanner::TakenTest& taken) {
                                     return planner.packKey(common, archiveHash, taken);
                                 });
        notePending(*reservation);
        const auto start = std::chrono::steady_clock::now();
        const auto ref = storage->upload(reservation->key, staging, length, uploadProgress(transfer), stop);
        noteUploaded(providerID, length,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

        // Recorded with the next packs; the members keep their marks until then, so that a
        // change meanwhile is seen when they settle.
        keepStoredPack(StoredPack{.entries = std::move(entries),
                                  .offsets = std::move(offsets),
                                  .sizes = std::move(sizes),
                                  .reservation = *std::exchange(reservation, std::nullopt),
                                  .ref = ref,
                                  .pack = pack,
                                  .name = name,
                                  .total = total,
                                  .length = length});
    } catch (...) {
        if (reservation) releaseKey(*reservation);
        if (failedUpload(providerID, std::current_exception(), stop, name, length))
            putOff(entries, failureDelay);
        else
            for (const auto& entry : entries) forgetUploading(entry.record.id);
    }
    endTransfer(transfer);
    discardStaging(staging);
}

} // namespace vornhale
