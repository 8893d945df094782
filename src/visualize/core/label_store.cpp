#include "core/label_store.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/label.hpp"

namespace viz::core::label {

// Texts up to this many characters live in the entry (labels such as
// "12 person 0.87" do); longer ones in a string of their own.
constexpr size_t kInlineText = 24;

struct LabelStore::Entry {
    FontId font;
    size_t n;
    char32_t inline_text[kInlineText];
    std::u32string long_text;
    Label label;

    Entry(FontId f, const char32_t* text, size_t len, Label&& l) : font(f), n(len), label(std::move(l)) {
        if (n <= kInlineText) std::copy(text, text + n, inline_text);
        else long_text.assign(text, n);
    }
    const char32_t* text() const { return n <= kInlineText ? inline_text : long_text.data(); }
    bool is(FontId f, const char32_t* t, size_t len) const {
        return font == f && n == len && std::memcmp(text(), t, len * sizeof(char32_t)) == 0;
    }
};

template <class Char>
uint64_t LabelStore::hash_of(FontId font, const Char* text, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull ^ (font * 0x9e3779b97f4a7c15ull);
    // ASCII bytes hash as the code points they are.
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = static_cast<std::make_unsigned_t<Char>>(text[i]);
        h = (h ^ c) * 0x100000001b3ull;
    }
    // The low bits pick the slot: mix every bit into them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

uint64_t LabelStore::key_hash(FontId font, const char* ascii, size_t n) { return hash_of(font, ascii, n); }

void LabelStore::prefetch_slot(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

void LabelStore::prefetch_entry(uint64_t hash) const {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    // A few probes at most: a hint need not follow a long run.
    for (size_t i = hash & mask, k = 0; k < 4 && slots_[i].entry; i = (i + 1) & mask, ++k) {
        if (slots_[i].hash != hash) continue;
        // The entry and the counts make_shared put just before it: the
        // text compared, the label read and the count the hit raises.
        const char* line = reinterpret_cast<const char*>(slots_[i].entry.get()) - 16;
        const char* end = reinterpret_cast<const char*>(slots_[i].entry.get() + 1);
        for (; line < end; line += 64) __builtin_prefetch(line);
        return;
    }
}

size_t LabelStore::probe(uint64_t hash, FontId font, const char32_t* text, size_t n) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.entry || (s.hash == hash && s.entry->is(font, text, n))) return i;
    }
}

void LabelStore::touch(Slot& s) {
    s.stamp = ++clock_;
    order_.emplace_back(s.stamp, s.hash);
    // Rebuilt when three stale stamps (or more) stand for each live one:
    // the sort is then paid for by that many hits.
    if (order_.size() > 4 * count_ + 1024) compact();
}

std::shared_ptr<const Label> LabelStore::find(FontId font, const char32_t* text, size_t n) {
    if (count_ == 0) return nullptr;
    Slot& s = slots_[probe(hash_of(font, text, n), font, text, n)];
    if (!s.entry) return nullptr;
    touch(s);
    return std::shared_ptr<const Label>(s.entry, &s.entry->label);
}

bool LabelStore::contains(FontId font, const char32_t* text, size_t n) const {
    return count_ != 0 && slots_[probe(hash_of(font, text, n), font, text, n)].entry != nullptr;
}

std::shared_ptr<const Label> LabelStore::insert(FontId font, const char32_t* text, size_t n, Label label,
                                                size_t& replaced) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const uint64_t hash = hash_of(font, text, n);
    Slot& s = slots_[probe(hash, font, text, n)];
    replaced = 0;
    if (s.entry) replaced = s.entry->label.mask.px.size();
    else ++count_;
    s.hash = hash;
    s.entry = std::make_shared<Entry>(font, text, n, std::move(label));
    touch(s);
    return std::shared_ptr<const Label>(s.entry, &s.entry->label);
}

void LabelStore::erase_at(size_t i) {
    // Backward-shift deletion: later slots of the same run move up, so
    // that no probe meets a hole before its entry.
    const size_t mask = slots_.size() - 1;
    slots_[i].entry.reset();
    for (size_t j = (i + 1) & mask; slots_[j].entry; j = (j + 1) & mask) {
        const size_t home = slots_[j].hash & mask;
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        slots_[i] = std::move(slots_[j]);
        slots_[j].entry.reset();
        i = j;
    }
    --count_;
}

size_t LabelStore::evict_oldest() {
    const size_t mask = slots_.size() - 1;
    while (count_ != 0 && !order_.empty()) {
        const auto [stamp, hash] = order_.front();
        order_.pop_front();
        for (size_t i = hash & mask; slots_[i].entry; i = (i + 1) & mask) {
            if (slots_[i].hash == hash && slots_[i].stamp == stamp) {
                const size_t bytes = slots_[i].entry->label.mask.px.size();
                erase_at(i);
                return bytes;
            }
        }
    }
    return 0;
}

void LabelStore::grow() {
    std::vector<Slot> old(std::max<size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
        if (!s.entry) continue;
        size_t i = s.hash & mask;
        while (slots_[i].entry) i = (i + 1) & mask;
        slots_[i] = std::move(s);
    }
}

void LabelStore::compact() {
    std::vector<std::pair<uint64_t, uint64_t>> live;
    live.reserve(count_);
    for (const Slot& s : slots_)
        if (s.entry) live.emplace_back(s.stamp, s.hash);
    std::sort(live.begin(), live.end());
    order_.assign(live.begin(), live.end());
}

size_t LabelStore::forget_font(FontId font) {
    size_t bytes = 0;
    std::vector<Slot> old(slots_.size());
    old.swap(slots_);
    count_ = 0;
    const size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
        if (!s.entry) continue;
        if (s.entry->font == font) {
            bytes += s.entry->label.mask.px.size();
            continue;
        }
        size_t i = s.hash & mask;
        while (slots_[i].entry) i = (i + 1) & mask;
        slots_[i] = std::move(s);
        ++count_;
    }
    compact();
    return bytes;
}

void LabelStore::clear() {
    slots_.clear();
    order_.clear();
    count_ = 0;
}

}  // namespace viz::core::label
