// The finished labels, by (font, text), least recently used evicted first.
// A hit is on the path of every label drawn: the table is open-addressed
// (one slot read per probe, the hash kept in it), a short text is kept in
// the entry itself, and recency is a stamp in the slot plus an append to a
// queue, so that a hit touches a slot and an entry and links nothing. The
// queue keeps every stamp given, oldest first; eviction skips the stale ones.
// Not thread-safe: the Cache holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace viz::core::label {

struct Label;
using FontId = uint64_t;

class LabelStore {
public:
    // The label, refreshed as the most recent; null when absent.
    std::shared_ptr<const Label> find(FontId font, const char32_t* text, size_t n);
    bool contains(FontId font, const char32_t* text, size_t n) const;
    // Adds or replaces the label (the most recent) and returns it; `replaced`
    // is the mask bytes of the one it replaced.
    std::shared_ptr<const Label> insert(FontId font, const char32_t* text, size_t n, Label label, size_t& replaced);
    // Drops the least recently used label; returns its mask bytes.
    size_t evict_oldest();
    // Drops every label of `font`; returns their mask bytes.
    size_t forget_font(FontId font);
    void clear();
    size_t size() const { return count_; }

    // Hints for a find of the label whose key_hash is `hash`, a record or
    // two ahead: its slot's line first, then, once that has arrived, its
    // entry's. Reads only; a wrong or stale hash just loads a line.
    static uint64_t key_hash(FontId font, const char* ascii, size_t n);
    void prefetch_slot(uint64_t hash) const;
    void prefetch_entry(uint64_t hash) const;

private:
    struct Entry;
    struct Slot {
        uint64_t hash = 0;
        uint64_t stamp = 0;  // when last used
        std::shared_ptr<Entry> entry;
    };

    template <class Char>
    static uint64_t hash_of(FontId font, const Char* text, size_t n);
    // The slot of (font, text), or of the empty slot where it would go.
    size_t probe(uint64_t hash, FontId font, const char32_t* text, size_t n) const;
    void touch(Slot& s);
    void erase_at(size_t i);
    void grow();
    // The queue rebuilt from the live slots, when stale stamps outnumber them.
    void compact();

    std::vector<Slot> slots_;  // a power of two, at most half full
    size_t count_ = 0;
    uint64_t clock_ = 0;
    std::deque<std::pair<uint64_t, uint64_t>> order_;  // (stamp, hash), oldest first
};

}  // namespace viz::core::label
