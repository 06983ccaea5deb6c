// Small served files kept in memory, so that a request for one costs a stat instead of an
// open, a read and a close.
//
// Freshness: every request describes the file again the way the open would find it (a
// stat of the path, or with -confineroot an O_PATH open beneath the root and an fstat) and
// uses the kept bytes only when device, inode, size, modification time and change time
// (both in nanoseconds) are all the ones they were read under. Any write, truncation,
// chmod, rename over the name, removal or swap for a link changes one of them, and a name
// that no longer resolves (or leaves the root) is not served from memory at all, so the
// answer is the one the file itself gives. Notification queues were not used: their events
// arrive after the change, and a request in between would get the old bytes.
//
// A file changed in the last kRecentChange is read and served but not kept: the file
// system's clock is coarse (a tick, a second or two on some), and a second change in the
// same tick would leave every time equal.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvo {

// What identifies one version of a file's bytes.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileId of(const struct stat &st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileId &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The bytes of one kept file. Large ones get a mapping of their own, so that an evicted
// file's memory goes back to the system at once: from the allocator's arenas, freed blocks
// of many sizes would stay in the process, and its idle size would grow past the cache's.
class ByteBlock {
public:
    ByteBlock() = default;
    explicit ByteBlock(std::size_t n);  // n bytes, not cleared; throws std::bad_alloc
    ByteBlock(ByteBlock &&o) noexcept;
    ByteBlock &operator=(ByteBlock &&o) noexcept;
    ~ByteBlock();

    char *data() { return data_; }
    const char *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release();
    char *data_ = nullptr;
    std::size_t size_ = 0;
};

// One kept file: its bytes and what its answers say about it, fixed when it was read.
struct CachedFile {
    FileId id;
    ByteBlock content;
    std::string lastModified;      // empty when the file has no time (the epoch)
    std::string_view contentType;  // a static text from the type tables
};

// Changes younger than this are not trusted to show in the times.
inline constexpr std::time_t kRecentChange = 2;

class FileCache {
public:
    // capacity: bytes kept in all (contents, names and bookkeeping); 0 keeps nothing.
    explicit FileCache(std::size_t capacity);
    FileCache(const FileCache &) = delete;
    FileCache &operator=(const FileCache &) = delete;

    bool enabled() const { return maxFile_ > 0; }
    // The largest file kept: half of one shard's share of the capacity, at most 1 MiB, so
    // that one file never empties its shard.
    std::size_t maxFile() const { return maxFile_; }

    // The kept file at path when it is still the version id describes, else null.
    std::shared_ptr<const CachedFile> find(std::string_view path, const FileId &id);
    // Keeps f under path (replacing what was there), evicting the least recently used files
    // of its shard to make room. Files above maxFile() are not kept.
    void insert(std::string_view path, std::shared_ptr<const CachedFile> f);

    // Whether a file changed at ctime may be kept at time now (see kRecentChange).
    static bool settled(const timespec &ctime, std::time_t now) { return ctime.tv_sec + kRecentChange < now; }

    std::size_t bytes() const;  // the charge of what is kept now
    std::size_t files() const;

private:
    static constexpr std::size_t kShards = 16;
    // Per kept file beyond its bytes and name: the map node, the list node, the record.
    static constexpr std::size_t kOverhead = 256;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Shard {
        using Lru = std::list<std::string>;  // most recent first
        struct Slot {
            std::shared_ptr<const CachedFile> file;
            Lru::iterator use;
            std::size_t charge;
        };
        mutable std::mutex mu;
        std::unordered_map<std::string, Slot, Hash, std::equal_to<>> map;
        Lru lru;
        std::size_t bytes = 0;
    };

    Shard &shardOf(std::string_view path);
    static void drop(Shard &s,
                     std::unordered_map<std::string, Shard::Slot, Hash, std::equal_to<>>::iterator it);

    const std::size_t shardCapacity_;
    const std::size_t maxFile_;
    std::vector<Shard> shards_;
};

}  // namespace qvo
