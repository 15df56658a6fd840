#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "core/record/SQLiteDatabase.hpp"
#include "core/record/WalCheckpointer.hpp"
#include "fp/Item.hpp"
#include "platform/Log.hpp"

namespace vornhale::fp {

namespace fs = std::filesystem;

enum class NodeKind : int { folder = 0, file = 1, link = 2 };

// One item of the view as the host keeps it. Node ids are the kernel's: 1 is the root,
// and an id is never given again once its item is gone.
struct ViewNode {
    static constexpr std::uint64_t rootID = 1;

    std::uint64_t id = 0;
    std::optional<ItemIdentifier> identifier; // none until the extension has taken a creation
    std::uint64_t parent = 0;
    std::string name;
    NodeKind kind = NodeKind::file;
    std::uint32_t mode = 0; // permission bits only
    std::int64_t size = 0;
    // Nanoseconds since 1970.
    std::int64_t accessed = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::int64_t created = 0;
    std::string target; // a link's
    Bytes contentVersion;
    Bytes metadataVersion;
    int contentPolicy = 0;
    bool materialized = false; // a file's content is in files/<id>
    bool listed = false;       // a folder's children are known
    std::uint32_t pending = 0; // ItemFields still to reach the extension
    std::string proposed;      // the identifier a creation proposes, kept across its retries
    std::int64_t sequence = 0; // orders the changes to deliver: the latest change's number
    std::int64_t changes = 0;  // counts the item's changes, to tell one made during a delivery
    bool imported = false;     // taken in by an import: its creation may find it there already

    bool isDataless() const { return (kind == NodeKind::file && !materialized) || (kind == NodeKind::folder && !listed); }
    bool operator==(const ViewNode&) const = default;
};

// The host's own record of a domain's view: `Domains/<id>/system.sqlite` with one row per
// item, the content of materialized files in `files/<node id>` and the temporary directory
// `tmp` that fetched content arrives in (the same disk, so it is renamed into place).
class ViewStore {
public:
    // Opens or makes the store in the domain's folder; throws Error.
    explicit ViewStore(fs::path folder);

    const fs::path& folder() const { return folder_; }
    fs::path contentPath(std::uint64_t id) const;
    fs::path temporaryDirectory() const { return folder_ / "tmp"; }

    std::optional<ViewNode> node(std::uint64_t id);
    // Whether the item is dataless (ViewNode::isDataless), as last committed, from its kind
    // and state alone; none when there is no such item. The view's marker is asked of every
    // entry a walk meets, on several threads at once: this reads three columns where node()
    // reads and copies them all, always on a reading connection no other thread uses
    // meanwhile, so that the askers wait neither for one another nor for the store's writing
    // connection.
    std::optional<bool> isDataless(std::uint64_t id);
    std::optional<ViewNode> child(std::uint64_t parent, const std::string& name);
    std::optional<ViewNode> byIdentifier(const ItemIdentifier& identifier);
    // By name.
    std::vector<ViewNode> children(std::uint64_t parent);

    // A new row; its id is set on the returned copy. Throws SQLiteError for a taken name.
    ViewNode insert(ViewNode node);
    void update(const ViewNode& node);
    // Writes only the columns in which the node differs from `stored`, its row as read in the
    // same transaction: an index whose columns stay as they were keeps its pages, and a
    // commit writes fewer of them.
    void update(const ViewNode& node, const ViewNode& stored);
    // The row, its attributes and its content.
    void remove(std::uint64_t id);

    std::map<std::string, Bytes> attributes(std::uint64_t id);
    void setAttributes(std::uint64_t id, const std::map<std::string, Bytes>& attributes);

    // A deletion for the extension, in the order of the changes.
    struct Deletion {
        std::int64_t sequence = 0;
        ItemIdentifier identifier;
        ItemVersion baseVersion;
        bool operator==(const Deletion&) const = default;
    };
    void addDeletion(const ItemIdentifier& identifier, const ItemVersion& baseVersion);
    std::vector<Deletion> deletions();
    bool hasDeletion(const ItemIdentifier& identifier);
    void removeDeletion(std::int64_t sequence);
    // The items with changes still to deliver (or never delivered), in the order of their
    // latest change.
    std::vector<ViewNode> pendingNodes();
    // Materialized files and listed folders with ids above `after`, by id.
    std::vector<ViewNode> materializedAfter(std::uint64_t after, std::size_t limit);
    // An imported entry still to be moved in: recorded before the move, dropped after it.
    struct ImportMove {
        std::uint64_t node = 0;
        fs::path source;
        bool copy = false; // a file of several names gets a copy per name
    };
    void addImportMove(const ImportMove& move);
    std::vector<ImportMove> importMoves();
    void removeImportMove(std::uint64_t node);

    // The number of the next change.
    std::int64_t nextSequence();

    std::optional<Bytes> meta(const std::string& key);
    void setMeta(const std::string& key, const Bytes& value);
    void removeMeta(const std::string& key);

    // Several changes as one. Reads inside the body see its changes; reads anywhere else see
    // what is committed, on a reading connection, and wait for no transaction.
    template <typename F> auto transaction(F&& body) {
        return database_.transaction([&]() -> decltype(auto) {
            const Writing writing(*this);
            return body();
        });
    }

    // How often the log is checkpointed.
    static constexpr std::chrono::milliseconds checkpointEvery{500};
    // How many of those checkpoints copied the whole log (WalCheckpointer::caughtUp).
    std::uint64_t checkpointsCaughtUp() const noexcept { return checkpointer_->caughtUp(); }

private:
    // Marks the thread as inside the store's transaction while it lives.
    struct Writing {
        explicit Writing(const ViewStore& store);
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;
    };
    // A reading connection taken from the idle ones (or made) and given back.
    class Reader {
    public:
        explicit Reader(ViewStore& store);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        SQLiteDatabase* operator->() const { return connection_.get(); }

    private:
        ViewStore& store_;
        std::unique_ptr<SQLiteDatabase> connection_;
    };
    // The rows of a read: on the writing connection inside the store's transaction on this
    // thread, on a reading connection otherwise, so that the kernel's lookups and the
    // delivery's reads do not wait for one another's commits.
    std::vector<SQLRow> committed(std::string_view sql, const SQLArguments& arguments);
    template <SQLBindable... A> std::vector<SQLRow> committed(std::string_view sql, const A&... arguments) {
        return committed(sql, sqlArguments(arguments...));
    }

    fs::path folder_;
    SQLiteDatabase database_;
    // Read-only connections not in use at the moment, made as more threads ask at once.
    std::mutex readersLock_;
    std::vector<std::unique_ptr<SQLiteDatabase>> idleReaders_;
    const Logger log_{"app.kelvo.vornhale.fileprovider", "store"};
    // The log is moved into the database from a connection of its own, off the threads that
    // write: those answer the kernel's requests, which would otherwise wait for the copy and
    // its flush every thousand pages.
    std::optional<WalCheckpointer> checkpointer_;
};

} // namespace vornhale::fp
