#include "content/file_cache.h"

#include <algorithm>
#include <utility>

#include "settings.h"

namespace qvo {

FileCache::FileCache(std::size_t capacity)
    : shardCapacity_(capacity / kShards),
      maxFile_(std::min<std::size_t>(std::size_t{1} << 20, shardCapacity_ / 2)),
      shards_(kShards) {}

FileCache::Shard &FileCache::shardOf(std::string_view path) { return shards_[Hash{}(path) % kShards]; }

void FileCache::drop(Shard &s,
                     std::unordered_map<std::string, Shard::Slot, Hash, std::equal_to<>>::iterator it) {
    s.bytes -= it->second.charge;
    s.lru.erase(it->second.use);
    s.map.erase(it);
}

std::shared_ptr<const CachedFile> FileCache::find(std::string_view path, const FileId &id) {
    if (!enabled()) return nullptr;
    Shard &s = shardOf(path);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(path);
    if (it == s.map.end()) return nullptr;
    if (!(it->second.file->id == id)) {
        // That version is gone for good; its memory goes back now, not at eviction.
        drop(s, it);
        return nullptr;
    }
    s.lru.splice(s.lru.begin(), s.lru, it->second.use);
    return it->second.file;
}

void FileCache::insert(std::string_view path, std::shared_ptr<const CachedFile> f) {
    if (!f || f->content.size() > maxFile_) return;
    const std::size_t charge = f->content.size() + 2 * path.size() + kOverhead;
    if (charge > shardCapacity_) return;
    Shard &s = shardOf(path);
    std::lock_guard lock(s.mu);
    if (auto it = s.map.find(path); it != s.map.end()) drop(s, it);
    while (s.bytes + charge > shardCapacity_ && !s.lru.empty()) drop(s, s.map.find(s.lru.back()));
    s.lru.emplace_front(path);
    s.map.emplace(std::string(path), Shard::Slot{std::move(f), s.lru.begin(), charge});
    s.bytes += charge;
}

std::size_t FileCache::bytes() const {
    std::size_t n = 0;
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

FileCache &fileCache() {
    static FileCache cache(settings.cachesize);
    return cache;
}

}  // namespace qvo
