// LiveObjectList: the live script objects of one type in the order they were announced, where a
// removal costs O(1) (amortised) however many objects live, so destroying n objects is linear.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace kelvo::api
{
// The place an object holds in its list, kept in the object itself: finding an object costs one
// read of memory the caller touches anyway, where a map from address to place would add a node
// per object and, with tens of thousands of them, a cache miss per lookup.
class LiveObjectSlot
{
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

private:
    template <class T>
    friend class LiveObjectList;
    std::size_t liveSlot_ = kNone;
};

// T derives from LiveObjectSlot; an object is in at most one list.
template <class T>
class LiveObjectList
{
public:
    // Walks the live objects in order, skipping the places of removed ones.
    class const_iterator
    {
    public:
        const_iterator(T* const* at, T* const* end) : at_(at), end_(end) { Skip(); }
        T* operator*() const { return *at_; }
        const_iterator& operator++()
        {
            ++at_;
            Skip();
            return *this;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

    private:
        void Skip()
        {
            while (at_ != end_ && *at_ == nullptr)
                ++at_;
        }
        T* const* at_;
        T* const* end_;
    };

    const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
    const_iterator end() const
    {
        return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
    }

    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }

    // Appends an object that is not in the list yet.
    void push_back(T* object)
    {
        Slot(object) = slots_.size();
        slots_.push_back(object);
        ++live_;
    }

    // Whether the object is in the list. It reads the object: callers pass live objects only.
    bool Contains(const T* object) const
    {
        const std::size_t slot = Slot(object);
        return slot < slots_.size() && slots_[slot] == object;
    }

    // Takes the object out; false when it was not in.
    bool Remove(T* object)
    {
        if (!Contains(object))
            return false;
        slots_[Slot(object)] = nullptr;
        Slot(object) = LiveObjectSlot::kNone;
        --live_;
        // Closing the gaps only once they outnumber the live objects keeps every removal O(1)
        // on average while the list stays at most twice its live size.
        if (slots_.size() > 2 * live_ + 16)
            Compact();
        return true;
    }

    // Removes every object for which pred is true; the number removed.
    template <class Pred>
    std::size_t RemoveIf(Pred pred)
    {
        std::size_t removed = 0;
        for (T*& slot : slots_)
            if (slot != nullptr && pred(slot))
            {
                Slot(slot) = LiveObjectSlot::kNone;
                slot = nullptr;
                ++removed;
            }
        live_ -= removed;
        Compact();
        return removed;
    }

    // The i-th live object (0-based), in order.
    T* operator[](std::size_t i) const
    {
        Compact();
        return slots_[i];
    }
    T* at(std::size_t i) const
    {
        if (i >= size())
            throw std::out_of_range("LiveObjectList::at");
        return (*this)[i];
    }
    T* back() const { return at(size() - 1); }

    // A copy of the live objects in order (for walks during which the list may change).
    std::vector<T*> Snapshot() const
    {
        std::vector<T*> out;
        out.reserve(size());
        for (T* object : *this)
            out.push_back(object);
        return out;
    }

private:
    static std::size_t& Slot(T* object) { return static_cast<LiveObjectSlot*>(object)->liveSlot_; }
    static std::size_t Slot(const T* object) { return static_cast<const LiveObjectSlot*>(object)->liveSlot_; }

    void Compact() const
    {
        if (slots_.size() == live_)
            return;
        std::size_t kept = 0;
        for (T* object : slots_)
            if (object != nullptr)
            {
                Slot(object) = kept;
                slots_[kept++] = object;
            }
        slots_.resize(kept);
    }

    // Live objects by place, with null where removed ones stood until the next compaction.
    mutable std::vector<T*> slots_;
    std::size_t live_ = 0;
};
} // namespace kelvo::api
