// The small-file cache: a kept copy is given only for the exact version it was read from,
// the total stays within the capacity however files come and go, and the most recently
// used files are the ones that stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "content/file_cache.h"

namespace qvo {
namespace {

FileId idOf(ino_t ino, off_t size) {
    FileId id;
    id.dev = 7;
    id.ino = ino;
    id.size = size;
    id.mtime = {1930381506, 250};
    id.ctime = {1930381507, 500};
    return id;
}

std::shared_ptr<const CachedFile> file(const FileId &id) {
    auto f = std::make_shared<CachedFile>();
    f->id = id;
    f->content = ByteBlock(static_cast<std::size_t>(id.size));
    std::fill_n(f->content.data(), f->content.size(), 'x');
    return f;
}

TEST(FileCache, KeptCopyOnlyForTheVersionItWasReadFrom) {
    const FileId id = idOf(1, 100);
    const std::vector<std::pair<const char *, std::function<void(FileId &)>>> changes = {
        {"device", [](FileId &i) { ++i.dev; }},
        {"inode (replaced by rename)", [](FileId &i) { ++i.ino; }},
        {"size", [](FileId &i) { ++i.size; }},
        {"mtime within the same second", [](FileId &i) { ++i.mtime.tv_nsec; }},
        {"ctime only (same size, time set back)", [](FileId &i) { ++i.ctime.tv_nsec; }},
        {"ctime seconds", [](FileId &i) { ++i.ctime.tv_sec; }},
    };
    for (const auto &[what, change] : changes) {
        FileCache cache(1 << 20);
        cache.insert("/site/a.js", file(id));
        ASSERT_NE(cache.find("/site/a.js", id), nullptr) << what;
        FileId other = id;
        change(other);
        EXPECT_EQ(cache.find("/site/a.js", other), nullptr) << what;
        // The stale copy is dropped at once, not left to age out.
        EXPECT_EQ(cache.find("/site/a.js", id), nullptr) << what;
        EXPECT_EQ(cache.files(), 0u) << what;
        EXPECT_EQ(cache.bytes(), 0u) << what;
    }
    FileCache cache(1 << 20);
    cache.insert("/site/a.js", file(id));
    EXPECT_EQ(cache.find("/site/a.js.br", id), nullptr);
    EXPECT_EQ(cache.find("/other/a.js", id), nullptr);
}

TEST(FileCache, SizeLimits) {
    FileCache off(0);
    EXPECT_FALSE(off.enabled());
    off.insert("/a", file(idOf(1, 0)));
    EXPECT_EQ(off.find("/a", idOf(1, 0)), nullptr);

    FileCache small(32 * 1000);  // 2000 bytes a shard, files up to 1000
    EXPECT_TRUE(small.enabled());
    EXPECT_EQ(small.maxFile(), 1000u);
    small.insert("/big", file(idOf(1, 1001)));
    small.insert("/fits", file(idOf(2, 1000)));
    EXPECT_EQ(small.find("/big", idOf(1, 1001)), nullptr);
    EXPECT_NE(small.find("/fits", idOf(2, 1000)), nullptr);

    EXPECT_EQ(FileCache(std::size_t{1} << 30).maxFile(), std::size_t{1} << 20);
}

TEST(FileCache, BoundedAndLeastRecentlyUsedGoesFirst) {
    constexpr std::size_t kCapacity = 256 * 1024;
    FileCache cache(kCapacity);
    const FileId hotId = idOf(1, 3000);
    cache.insert("/hot", file(hotId));
    for (int i = 0; i < 2000; ++i) {
        cache.insert("/f" + std::to_string(i), file(idOf(100 + i, 1000 + i % 3000)));
        ASSERT_LE(cache.bytes(), kCapacity);
        ASSERT_NE(cache.find("/hot", hotId), nullptr) << "evicted while in use, after " << i;
    }
    EXPECT_LT(cache.files(), 2001u);
    // The oldest files made room for the newer ones.
    EXPECT_EQ(cache.find("/f0", idOf(100, 1000)), nullptr);
    EXPECT_NE(cache.find("/f1999", idOf(2099, 1000 + 1999 % 3000)), nullptr);
    // Many empty files are bounded too: each is charged for its bookkeeping.
    FileCache empties(64 * 1024);
    for (int i = 0; i < 10000; ++i) empties.insert("/e" + std::to_string(i), file(idOf(i, 0)));
    EXPECT_LE(empties.bytes(), 64u * 1024);
    EXPECT_LT(empties.files(), 300u);
}

TEST(FileCache, ReplacingAFileReplacesItsCharge) {
    FileCache cache(16 << 20);
    for (off_t size : {5000, 200 * 1024}) {  // held on the heap, and mapped on its own
        cache.insert("/a", file(idOf(1, size)));
        const std::size_t once = cache.bytes();
        cache.insert("/a", file(idOf(2, size)));
        EXPECT_EQ(cache.bytes(), once);
        EXPECT_EQ(cache.files(), 1u);
        auto kept = cache.find("/a", idOf(2, size));
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(std::string_view(kept->content.data(), kept->content.size()),
                  std::string(static_cast<std::size_t>(size), 'x'));
    }
}

TEST(FileCache, SettledOnlyWellAfterTheLastChange) {
    const timespec changed{1000, 999999999};
    EXPECT_FALSE(FileCache::settled(changed, 1000));
    EXPECT_FALSE(FileCache::settled(changed, 1000 + kRecentChange));
    EXPECT_TRUE(FileCache::settled(changed, 1001 + kRecentChange));
    EXPECT_FALSE(FileCache::settled({5000, 0}, 1000));  // a change time ahead of the clock
}

// Worker threads look up and replace the same files at once; run under the sanitizers this
// is what shows a missing lock.
TEST(FileCache, SharedBetweenThreads) {
    FileCache cache(64 * 1024);
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string path = "/f" + std::to_string(i % 50);
                const FileId id = idOf(static_cast<ino_t>(i % 50), 100 + (i + t) % 2);
                if (auto f = cache.find(path, id)) {
                    if (f->content.size() == static_cast<std::size_t>(id.size)) ++found;
                } else {
                    cache.insert(path, file(id));
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_LE(cache.bytes(), 64u * 1024);
    EXPECT_GT(found.load(), 0);
}

}  // namespace
}  // namespace qvo
