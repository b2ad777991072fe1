// The phone's state as bytes: what a snapshot holds between two callbacks.
// Each part of the phone walks its own fields in a fixed order through a
// StateStream, which writes them when the phone is saved and reads them back
// when it is restored; numbers are little-endian, strings and byte runs
// carry their length. A reader never reads past its end: a short or damaged
// state is a SnapshotError, never a crash.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace phone {

// What a run of bytes is, to tell one build or file from another: eight
// bytes at a time, multiplied and folded. Not a defence against forgery,
// which a snapshot need not be; where it must be exact, the bytes are
// compared too.
inline uint64_t Fingerprint(const void *data, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint64_t key = 0x9E3779B97F4A7C15u ^ size;
    const auto mix = [&key](uint64_t word) {
        key = (key ^ word) * 0xBF58476D1CE4E5B9u;
        key ^= key >> 31;
    };
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        mix(word);
    }
    uint64_t tail = 0;
    if (at < size) std::memcpy(&tail, bytes + at, size - at);
    mix(tail);
    return key;
}

class SnapshotError : public std::runtime_error {
 public:
    using std::runtime_error::runtime_error;
};

// A name a state holds, fit for a message of one line: control bytes are
// shown as '?'.
inline std::string Printable(std::string_view name) {
    std::string shown(name);
    for (char &c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return shown;
}

// Runs of bytes kept once for many states held in memory: the pages of
// guest memory and the drives' files that did not change between two of
// them. A state names a run by its key; each state that names a run holds
// it, and it goes when the last of them lets it go.
class BlobStore {
 public:
    // The key the bytes are kept under, taken by one more state.
    uint64_t keep(std::string_view bytes) {
        uint64_t key = Fingerprint(bytes.data(), bytes.size());
        for (;; ++key) {
            auto it = blobs_.find(key);
            if (it == blobs_.end()) {
                blobs_.emplace(key, Blob{std::string(bytes), 1});
                bytes_ += bytes.size();
                return key;
            }
            // Two runs with one fingerprint are told apart by their bytes.
            if (it->second.bytes == bytes) {
                ++it->second.holders;
                return key;
            }
        }
    }
    std::string_view find(uint64_t key) const {
        auto it = blobs_.find(key);
        if (it == blobs_.end()) throw SnapshotError("a state names bytes that are not kept");
        return it->second.bytes;
    }
    void hold(const std::vector<uint64_t> &keys) {
        for (uint64_t key : keys) ++blobs_.at(key).holders;
    }
    void release(const std::vector<uint64_t> &keys) {
        for (uint64_t key : keys) {
            auto it = blobs_.find(key);
            if (it == blobs_.end() || --it->second.holders > 0) continue;
            bytes_ -= it->second.bytes.size();
            blobs_.erase(it);
        }
    }
    // The bytes kept, all runs together.
    size_t bytes() const { return bytes_; }

    // A part of a state that stays the same for as long as what it comes
    // from does (the drives' files while nothing under them changed), by
    // the part's name: written once, it holds the runs it names.
    struct Memo {
        uint64_t version;
        std::string bytes;
        std::vector<uint64_t> keys;
    };
    const Memo *memo(const std::string &name, uint64_t version) const {
        auto it = memos_.find(name);
        return it != memos_.end() && it->second.version == version ? &it->second : nullptr;
    }
    void set_memo(const std::string &name, Memo memo) {
        hold(memo.keys);
        if (auto it = memos_.find(name); it != memos_.end()) release(it->second.keys);
        memos_[name] = std::move(memo);
    }

 private:
    struct Blob {
        std::string bytes;
        uint64_t holders;
    };
    std::unordered_map<uint64_t, Blob> blobs_;
    size_t bytes_ = 0;
    std::unordered_map<std::string, Memo> memos_;
};

class StateWriter {
 public:
    // With blobs, runs written with put_blob go there and the state names
    // them; without, they are in the state.
    explicit StateWriter(BlobStore *blobs = nullptr) : blobs_(blobs) {}
    template <typename T>
        requires std::is_integral_v<T> || std::is_enum_v<T>
    void put(T value) {
        uint64_t bits = static_cast<uint64_t>(value);
        for (size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<char>(bits >> (8 * i)));
    }
    void put(bool value) { bytes_.push_back(value ? 1 : 0); }
    void put(std::string_view text) {
        put(static_cast<uint64_t>(text.size()));
        bytes_.append(text);
    }
    void put(const std::string &text) { put(std::string_view(text)); }
    void put_bytes(const void *data, size_t size) {
        put(static_cast<uint64_t>(size));
        if (size > 0) bytes_.append(static_cast<const char *>(data), size);
    }
    template <typename T>
    void put(const std::vector<T> &values) {
        put(static_cast<uint64_t>(values.size()));
        for (const T &value : values) put(value);
    }
    template <typename T>
    void put(const std::set<T> &values) {
        put(static_cast<uint64_t>(values.size()));
        for (const T &value : values) put(value);
    }
    void put_blob(const void *data, size_t size) {
        if (!blobs_) {
            put(uint8_t{0});
            return put_bytes(data, size);
        }
        const uint64_t key = blobs_->keep(std::string_view(static_cast<const char *>(data), size));
        blob_keys_.push_back(key);
        put(uint8_t{1});
        put(key);
    }
    // The blobs this state holds, to be let go when it is dropped.
    const std::vector<uint64_t> &blob_keys() const { return blob_keys_; }
    BlobStore *blobs() const { return blobs_; }
    // A part written on its own (with the same blobs), or kept from before
    // and so held once more.
    void append(const StateWriter &part) {
        bytes_ += part.bytes_;
        blob_keys_.insert(blob_keys_.end(), part.blob_keys_.begin(), part.blob_keys_.end());
    }
    void append(const BlobStore::Memo &memo) {
        blobs_->hold(memo.keys);
        bytes_ += memo.bytes;
        blob_keys_.insert(blob_keys_.end(), memo.keys.begin(), memo.keys.end());
    }
    // A section's name, so that a state read by the wrong part is found at
    // once rather than read as nonsense.
    void mark(std::string_view section) { put(section); }

    const std::string &bytes() const { return bytes_; }
    std::string take() { return std::move(bytes_); }

 private:
    std::string bytes_;
    BlobStore *blobs_;
    std::vector<uint64_t> blob_keys_;
};

class StateReader {
 public:
    explicit StateReader(std::string_view bytes, const BlobStore *blobs = nullptr) : bytes_(bytes), blobs_(blobs) {}

    template <typename T>
        requires std::is_integral_v<T> || std::is_enum_v<T>
    T get() {
        const std::string_view raw = take(sizeof(T));
        uint64_t bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i) bits |= uint64_t{static_cast<uint8_t>(raw[i])} << (8 * i);
        return static_cast<T>(bits);
    }
    bool get_bool() {
        const auto value = static_cast<uint8_t>(take(1)[0]);
        if (value > 1) throw SnapshotError("a flag is neither 0 nor 1");
        return value == 1;
    }
    std::string get_string() { return std::string(take(count(1))); }
    std::string_view get_bytes() { return take(count(1)); }
    std::string_view get_blob() {
        const auto kind = get<uint8_t>();
        if (kind == 0) return get_bytes();
        if (kind != 1 || !blobs_) throw SnapshotError("a state names bytes kept elsewhere");
        return blobs_->find(get<uint64_t>());
    }
    // A count of items each at least min_size bytes long: one the rest of
    // the state cannot hold is refused before anything is allocated for it.
    uint64_t count(uint64_t min_size) {
        const auto n = get<uint64_t>();
        if (min_size > 0 && n > left() / min_size) throw SnapshotError("a count runs past the end of the state");
        return n;
    }
    template <typename T>
    std::vector<T> get_vector() {
        std::vector<T> values(count(sizeof(T)));
        for (T &value : values) value = get<T>();
        return values;
    }
    template <typename T>
    std::set<T> get_set() {
        std::set<T> values;
        for (uint64_t n = count(sizeof(T)); n > 0; --n) values.insert(get<T>());
        return values;
    }
    std::vector<std::string> get_strings() {
        std::vector<std::string> values(count(8));
        for (std::string &value : values) value = get_string();
        return values;
    }
    void expect(std::string_view section) {
        if (get_string() != section) throw SnapshotError("the state's " + std::string(section) + " part is not where it belongs");
    }

    size_t left() const { return bytes_.size() - at_; }
    bool done() const { return at_ == bytes_.size(); }

 private:
    std::string_view take(uint64_t size) {
        if (size > left()) throw SnapshotError("the state ends early");
        const std::string_view part = bytes_.substr(at_, size);
        at_ += size;
        return part;
    }

    std::string_view bytes_;
    const BlobStore *blobs_;
    size_t at_ = 0;
};

// One part's state both ways. A part walks its fields through the stream
// once, and the same walk writes them when the phone is saved and reads
// them back when it is restored, so a field cannot be written and forgotten
// on the way back. What a restored state must satisfy (a count the rest of
// the state can hold, a value in range) is checked as the field is read;
// what a restored part rebuilds from its fields (indexes, mappings, entries
// scheduled again) comes after its walk, where restoring() says so.
class StateStream {
 public:
    explicit StateStream(StateWriter &out) : out_(&out) {}
    explicit StateStream(StateReader &in) : in_(&in) {}

    bool saving() const { return out_ != nullptr; }
    bool restoring() const { return in_ != nullptr; }
    // The blobs of the state being saved, if it keeps its runs there.
    BlobStore *blobs() const { return out_ ? out_->blobs() : nullptr; }

    // A section's name, so that a state read by the wrong part is found at
    // once rather than read as nonsense.
    void section(std::string_view name) { out_ ? out_->mark(name) : in_->expect(name); }

    // A number, flag, string, or a vector or set of them.
    template <typename T>
    void field(T &value) {
        if (out_) return out_->put(std::as_const(value));
        value = read(static_cast<T *>(nullptr));
    }
    // A name the state holds, shown in messages: read back printable.
    void name(std::string &value) {
        field(value);
        if (in_) value = Printable(value);
    }
    // A value this phone has of its own (where a firmware record lies):
    // restored, the state must hold the same, else fault.
    template <typename T>
    void same(const T &value, const char *fault) {
        T held = value;
        field(held);
        check(held == value, fault);
    }
    // Restoring, a state that breaks what holds is refused.
    void check(bool holds, const char *fault) const {
        if (in_ && !holds) throw SnapshotError(fault);
    }

    // A run of bytes: restored, a view of the state's own or of a kept run,
    // valid as long as they are.
    void bytes(std::string_view &run) {
        if (out_) return out_->put_bytes(run.data(), run.size());
        run = in_->get_bytes();
    }
    // A run kept once for many states where the writer has blobs.
    void blob(std::string_view &run) {
        if (out_) return out_->put_blob(run.data(), run.size());
        run = in_->get_blob();
    }

    // How many items a list holds: size, or on the way back as many as the
    // rest of the state can hold at min_size bytes each.
    uint64_t count(uint64_t size, uint64_t min_size) {
        if (out_) {
            out_->put(size);
            return size;
        }
        return in_->count(min_size);
    }
    // A list of items (vector, deque), each walked by walk(item); restored,
    // it holds what the state holds and nothing else.
    template <typename List, typename Walk>
    void list(List &items, uint64_t min_size, Walk walk) {
        uint64_t n = count(items.size(), min_size);
        if (out_) {
            for (auto &item : items) walk(item);
            return;
        }
        items.clear();
        for (; n > 0; --n) {
            typename List::value_type item{};
            walk(item);
            items.push_back(std::move(item));
        }
    }
    // A map's entries, each walked by walk(key, value); restored, a key the
    // state holds twice keeps its last value.
    template <typename Map, typename Walk>
    void entries(Map &items, uint64_t min_size, Walk walk) {
        uint64_t n = count(items.size(), min_size);
        if (out_) {
            for (auto &[key, value] : items) {
                typename Map::key_type copy = key;
                walk(copy, value);
            }
            return;
        }
        items.clear();
        for (; n > 0; --n) {
            typename Map::key_type key{};
            typename Map::mapped_type value{};
            walk(key, value);
            items.insert_or_assign(std::move(key), std::move(value));
        }
    }
    // A part that stays the same for as long as version does, walked by
    // walk(stream): saved with blobs, it is written once and kept under its
    // name for the states after; otherwise walked as any other.
    template <typename Walk>
    void memo(const std::string &name, std::optional<uint64_t> version, Walk walk) {
        BlobStore *store = blobs();
        if (!store || !version) return walk(*this);
        if (const BlobStore::Memo *kept = store->memo(name, *version)) return out_->append(*kept);
        StateWriter part(store);
        StateStream stream(part);
        walk(stream);
        store->set_memo(name, {*version, part.bytes(), part.blob_keys()});
        out_->append(part);
    }
    // A value there or not, walked by walk(value) when there.
    template <typename T, typename Walk>
    void optional(std::optional<T> &value, Walk walk) {
        bool present = value.has_value();
        field(present);
        if (in_) {
            value.reset();
            if (present) value = T{};
        }
        if (present) walk(*value);
    }

 private:
    template <typename T>
        requires std::is_integral_v<T> || std::is_enum_v<T>
    T read(T *) {
        return in_->get<T>();
    }
    bool read(bool *) { return in_->get_bool(); }
    std::string read(std::string *) { return in_->get_string(); }
    std::vector<std::string> read(std::vector<std::string> *) { return in_->get_strings(); }
    template <typename T>
    std::vector<T> read(std::vector<T> *) {
        return in_->get_vector<T>();
    }
    template <typename T>
    std::set<T> read(std::set<T> *) {
        return in_->get_set<T>();
    }

    StateWriter *out_ = nullptr;
    StateReader *in_ = nullptr;
};

}  // namespace phone
