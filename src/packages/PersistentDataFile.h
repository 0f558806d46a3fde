// The text of a package's PersistentData.toml kept as one line per key: a change renders only the
// value that changed, and a save hands the file writer the kept lines to join on its own thread.
#pragma once

#include "scripting/ScriptValue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class PersistentDataFile
{
public:
    using Piece = std::shared_ptr<const std::string>;

    // The key's value was set or erased: its line is rendered again at the next save.
    void MarkChanged(const std::string& key);
    // Whether a change waits for a save.
    bool SavePending() const { return pending_; }

    // The file's lines in key order ("key = value\n" each), brought up to date with values: only
    // the changed keys and keys that have no line yet (those read from the file) are rendered. A
    // value with no text form gets no line; `skipped` is told its key once, when it is rendered.
    // Clears the pending change.
    std::vector<Piece> Lines(const kelvo::scripting::ScriptMap& values,
                             const std::function<void(const std::string& key)>& skipped);

    // How many values have been rendered since this object was made.
    std::uint64_t ValuesRendered() const { return rendered_; }

    // The file on the disk exists but could neither be read nor set aside: a save would replace
    // what it holds, so saves are refused (why says why) until the next load reads the file or
    // sets it aside. Empty why: saves go ahead.
    void RefuseSaves(std::string why) { refused_ = std::move(why); }
    const std::string& SavesRefused() const { return refused_; }
    // A save that was refused: the changes stay marked, so a save after the refusal ends writes
    // them, but none waits for the next tick.
    void HoldChanges() { pending_ = false; }

private:
    // Null for a value that has no text form: the key is known, and left out of the file.
    Piece Render(const std::string& key, const kelvo::scripting::ScriptValue& value,
                 const std::function<void(const std::string& key)>& skipped);

    std::map<std::string, Piece> lines_;
    std::set<std::string> changed_;
    bool pending_ = false;
    std::uint64_t rendered_ = 0;
    std::string refused_;
};

// Saves the persistent data of every loaded package that changed since its last save: however
// many calls a package made, one save, written by the file writer's thread. The tick calls it once.
void SaveChangedPersistentData();
