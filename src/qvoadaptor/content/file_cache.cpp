/*
 * Implements the kept-file store. ByteBlock owns a file's bytes, using new[] below kMapFrom and a
 * private anonymous mapping above it. FileCache spreads entries over kShards shards picked by
 * hashing the path, and each shard has its own mutex, map, LRU list and byte count. find compares
 * the stored FileId with the caller's and drops any mismatch. insert charges each entry to its
 * shard and evicts from the list's tail until the entry fits.
 */
#include "content/file_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

#include "counters.h"

namespace qvo {

namespace {

// From here up a block is mapped: a few pages, where a page's rounding costs little.
constexpr std::size_t kMapFrom = 64 * 1024;

}  // namespace

// size_ also picks the freeing path in release, so it must stay the size the block was made with.
ByteBlock::ByteBlock(std::size_t n) : size_(n) {
    if (n == 0) return;
    if (n < kMapFrom) {
        data_ = new char[n];
        return;
    }
    void *p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char *>(p);
}

// The moved-from block is left null, so its destructor frees nothing.
ByteBlock::ByteBlock(ByteBlock &&o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ByteBlock &ByteBlock::operator=(ByteBlock &&o) noexcept {
    if (this != &o) {
        release();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

ByteBlock::~ByteBlock() { release(); }

void ByteBlock::release() {
    if (!data_) return;
    if (size_ < kMapFrom)
        delete[] data_;
    else
        ::munmap(data_, size_);
    data_ = nullptr;
}

// For example, 16 MiB gives 1 MiB per shard and a 512 KiB largest file; a capacity of 0 makes
// maxFile_ 0, which disables the cache.
FileCache::FileCache(std::size_t capacity)
    : shardCapacity_(capacity / kShards),
      maxFile_(std::min<std::size_t>(std::size_t{1} << 20, shardCapacity_ / 2)),
      shards_(kShards) {}

FileCache::Shard &FileCache::shardOf(std::string_view path) { return shards_[Hash{}(path) % kShards]; }

void FileCache::drop(Shard &s,
                     std::unordered_map<std::string, Shard::Slot, Hash, std::equal_to<>>::iterator it) {
    s.bytes -= it->second.charge;
    counters::cacheBytes(-static_cast<std::int64_t>(it->second.charge));
    s.lru.erase(it->second.use);
    s.map.erase(it);
}

std::shared_ptr<const CachedFile> FileCache::find(std::string_view path, const FileId &id) {
    if (!enabled()) return nullptr;
    Shard &s = shardOf(path);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(path);
    // A lookup counts as a hit only when the path is present and its version matches.
    const bool hit = it != s.map.end() && it->second.file->id == id;
    counters::cacheLookup(hit);
    if (it == s.map.end()) return nullptr;
    if (!hit) {
        // That version is gone for good; its memory goes back now, not at eviction.
        drop(s, it);
        return nullptr;
    }
    // Moves the entry to the front of the list, making it the most recently used.
    s.lru.splice(s.lru.begin(), s.lru, it->second.use);
    return it->second.file;
}

void FileCache::insert(std::string_view path, std::shared_ptr<const CachedFile> f) {
    if (!f || f->content.size() > maxFile_) return;
    // For example, a 1000-byte file at "/a/b.js" costs 1000 + 14 + 256 = 1270.
    const std::size_t charge = f->content.size() + 2 * path.size() + kOverhead;
    if (charge > shardCapacity_) return;
    Shard &s = shardOf(path);
    std::lock_guard lock(s.mu);
    // The old entry is dropped first, so its charge leaves the count before room is made.
    if (auto it = s.map.find(path); it != s.map.end()) drop(s, it);
    while (s.bytes + charge > shardCapacity_ && !s.lru.empty()) drop(s, s.map.find(s.lru.back()));
    s.lru.emplace_front(path);
    s.map.emplace(std::string(path), Shard::Slot{std::move(f), s.lru.begin(), charge});
    s.bytes += charge;
    counters::cacheBytes(static_cast<std::int64_t>(charge));
}

std::size_t FileCache::bytes() const {
    std::size_t n = 0;
    // The shards are locked one at a time, so the total is not a snapshot across all shards.
    for (const Shard &s : shards_) {
        std::lock_guard lock(s.mu);
        n += s.bytes;
    }
    return n;
}

std::size_t FileCache::files() const {
    std::size_t n = 0;
    for (const Shard &s : shards_) {
        std::lock_guard lock(s.mu);
        n += s.map.size();
    }
    return n;
}

}  // namespace qvo
