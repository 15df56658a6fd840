#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Vornhale/Model/SuggestionScan.hpp"
#include "platform/Error.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale {

// Walks one folder tree in parallel and finds big folders whose files nobody has used for a
// while. A run ends complete, or stopped at its deadline or on cancellation with a snapshot
// from which a later run resumes exactly where it stopped. No instances.
class SuggestionScanner {
public:
    SuggestionScanner() = delete;

    // Totals of every folder of depth 6 and more below a depth-5 node.
    struct Deep {
        std::int64_t bytes = 0;
        std::int64_t unused = 0;
        std::int64_t files = 0;
        Date changed;
        bool holdsKept = false;
        Deep();
        bool operator==(const Deep&) const = default;
    };

    // One folder the walk has found. Every node lives in the walk's arena, so the parent and
    // anchor pointers never dangle.
    //
    // The flags sit together and a snapshot numbers the nodes in place rather than in tables
    // of its own: a walk holds every folder down to the fifth level at once.
    struct Node {
        std::string path; // absolute, no trailing slash
        int depth = 0;
        bool isPackage = false;
        bool isRegenerable = false;
        bool isRepository = false;
        bool isSynced = false;
        bool holdsKept = false;
        bool listed = false; // one of its parent's children
        Node* parent = nullptr; // depth 1 to 5 only
        Node* anchor = nullptr; // the depth-5 ancestor, depth 6 and more only
        std::int64_t bytes = 0;
        std::int64_t unused = 0;
        std::int64_t files = 0;
        Date lastChanged;
        std::vector<Node*> children; // subfolders that may be suggested, in listing order
        Deep deep;
        // Its place in the snapshot being built, -1 outside one; written only while no folder
        // is being listed.
        mutable std::int64_t index = -1;
        Node();
    };

    // Owns the nodes of one run. Nodes deeper than 5 are handed back once merged, and reused.
    class Arena {
    public:
        Node* make();
        void recycle(Node* node);

    private:
        std::deque<Node> nodes_;
        std::vector<Node*> spare_;
    };

    // One folder of a snapshot, as saved in the progress file.
    struct SavedNode {
        struct Deep {
            std::int64_t bytes = 0;
            std::int64_t unused = 0;
            std::int64_t files = 0;
            double changed = 0;
            bool holdsKept = false;
            bool operator==(const Deep&) const = default;
        };

        std::string name; // the last path component below a parent, else the whole path
        std::int64_t depth = 0;
        std::optional<std::int64_t> parent;
        std::optional<std::int64_t> anchor;
        std::int64_t bytes = 0;
        std::int64_t unused = 0;
        std::int64_t files = 0;
        double changed = 0; // seconds since 1970
        bool isPackage = false;
        bool isRegenerable = false;
        bool isRepository = false;
        bool isSynced = false;
        bool holdsKept = false;
        bool listed = false; // one of its parent's children
        std::optional<Deep> deep;

        SavedNode() = default;
        // `indexOf` gives a node's index in the snapshot, or -1 for none.
        SavedNode(const Node& node, const std::function<std::int64_t(const Node*)>& indexOf, bool listed);
        bool operator==(const SavedNode&) const = default;
    };

    // A snapshot of an unfinished scan, saved as "suggestions-progress.plist".
    struct Progress {
        std::string root;
        double cutoff = 0; // seconds since 1970
        std::vector<SavedNode> nodes;
        std::vector<std::int64_t> waiting; // a stack: the last is listed first
        bool operator==(const Progress&) const = default;

        // A binary property list; throws Error for a text that is not UTF-8.
        Bytes encode() const;
        // Throws ProgressFormatError for anything that is not a progress record.
        static Progress decode(const Bytes& data);
        // The record in `file`, decoded from the file mapped rather than read into memory, so
        // that the file's pages need not stay while the nodes are built; nothing when there is
        // no such file. Throws ProgressFormatError as decode, PosixError when it cannot be read.
        static std::optional<Progress> readIfPresent(const std::filesystem::path& file);
        void write(const std::filesystem::path& file) const;
    };

    struct ProgressFormatError : Error {
        explicit ProgressFormatError(const std::string& message) : Error(message) {}
    };

    struct Outcome {
        std::vector<FolderSuggestion> suggestions; // at most 8, most unused bytes first
        bool complete = false;
        std::optional<Progress> progress; // present exactly when not complete
    };

    // A saved tree rebuilt: the walk's kept and waiting lists, over their own arena.
    struct Restored {
        std::unique_ptr<Arena> arena;
        std::vector<Node*> kept;
        std::vector<Node*> waiting;
    };

    using IsCancelled = std::function<bool()>;
    using Save = std::function<void(const Progress&)>;

    // How long after the last snapshot the next falls due: a minute (tests take less).
    static inline std::atomic<std::int64_t> snapshotSeconds{60};

    // Blocks until the run ends; calls nothing but `isCancelled` and `save` (from worker threads).
    static Outcome scan(const std::filesystem::path& root, const std::vector<std::string>& kept, bool gentle,
                        const std::optional<Progress>& progress, Date deadline, Date now,
                        const IsCancelled& isCancelled, const Save& save);

    // How long content must lie unused to count: a default policy's keeping window.
    static double cutoffInterval();

    // 2 when gentle, else the processors this thread may run on, clamped to 2...8.
    static int workerCount(bool gentle, int processors);

    static const std::set<std::string, std::less<>>& skippedNames();
    static const std::vector<std::string>& syncedNamePrefixes();
    static const std::set<std::string, std::less<>>& syncMarkers();
    static const std::set<std::string, std::less<>>& packageExtensions();
    static constexpr std::int64_t suggestionThreshold = 500000000;
    static constexpr int treeDepth = 5;
    static constexpr std::size_t maxSuggestions = 8;
    // 0001-01-01 00:00:00 UTC, the change time of a folder without files.
    static Date distantPast();

    // The part after the last dot, as the platform's path extension gives it: none for a name
    // that has no dot but a leading one.
    static std::string_view pathExtension(std::string_view name);

    // Whether a cleanup rule names the folder `name`, with a marker among `siblings` when it has any.
    static bool isRegenerable(std::string_view name, const std::set<std::string, std::less<>>& siblings);

    // Appends the suggestion candidates among the node's children and below, in walk order.
    static void collect(const Node& node, std::vector<const Node*>& into);
    // Folds every node's deep totals in and adds each node into its parent, deepest first.
    static void rollUp(const std::vector<Node*>& kept);
    // The roll-up, the collection from the first node and the ranking.
    static std::vector<FolderSuggestion> suggest(const std::vector<Node*>& kept);

    // The snapshot of a walk whose nodes are consistent (no folder being listed).
    static Progress progressOf(const std::string& root, double cutoff, const std::vector<Node*>& kept,
                               const std::vector<Node*>& waiting);
    // Nothing when the saved tree is not one a walk can hold.
    static std::optional<Restored> restore(const std::vector<SavedNode>& nodes,
                                           const std::vector<std::int64_t>& waiting);
};

// "suggestions-progress.plist" in the shared container.
std::filesystem::path suggestionsProgressURL();

} // namespace vornhale
