// LiveObjectList: the live script objects of one type in the order they were announced, where a
// removal costs O(1) (amortised) however many objects live, so destroying n objects is linear.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kelvo::api
{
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

    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }

    // Appends an object that is not in the list yet.
    void push_back(T* object)
    {
        index_.emplace(object, slots_.size());
        slots_.push_back(object);
    }

    bool Contains(const T* object) const { return index_.count(object) != 0; }

    // Takes the object out (the address is only compared, never read); false when it was not in.
    bool Remove(const T* object)
    {
        auto it = index_.find(object);
        if (it == index_.end())
            return false;
        slots_[it->second] = nullptr;
        index_.erase(it);
        // Closing the gaps only once they outnumber the live objects keeps every removal O(1)
        // on average while the list stays at most twice its live size.
        if (slots_.size() > 2 * index_.size() + 16)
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
                index_.erase(slot);
                slot = nullptr;
                ++removed;
            }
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
    void Compact() const
    {
        if (slots_.size() == index_.size())
            return;
        std::size_t kept = 0;
        for (T* object : slots_)
            if (object != nullptr)
            {
                index_[object] = kept;
                slots_[kept++] = object;
            }
        slots_.resize(kept);
    }

    // Place of each live object in slots_ (removed places hold null until the next compaction).
    mutable std::vector<T*> slots_;
    mutable std::unordered_map<const T*, std::size_t> index_;
};
} // namespace kelvo::api
