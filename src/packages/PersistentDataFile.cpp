// Per-key lines of PersistentData.toml, and the tick's save of what changed.
#include "packages/PersistentDataFile.h"

#include "foundation/TomlText.h"
#include "foundation/Utils.h"
#include "packages/KelvoPackage.h"
#include "packages/PackageList.h"

#include <exception>

using kelvo::scripting::ScriptMap;
using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptValueKind;

void PersistentDataFile::MarkChanged(const std::string& key)
{
    changed_.insert(key);
    pending_ = true;
}

PersistentDataFile::Piece PersistentDataFile::Render(const std::string& key, const ScriptValue& value,
                                                     const std::function<void(const std::string& key)>& skipped)
{
    ++rendered_;
    std::string text;
    try
    {
        if (HasTomlTextForm(value))
            text = ScriptValueToTomlText(value);
    }
    catch (const std::exception&)
    {
        text.clear();
    }
    if (text.empty())
    {
        skipped(key);
        return nullptr;
    }
    return std::make_shared<const std::string>(TomlKey(key) + " = " + text + "\n");
}

std::vector<PersistentDataFile::Piece> PersistentDataFile::Lines(
    const ScriptMap& values, const std::function<void(const std::string& key)>& skipped)
{
    for (const std::string& key : changed_)
    {
        const auto it = values.find(ScriptValue::String(key));
        if (it == values.end())
            lines_.erase(key);
        else
            lines_[key] = Render(key, it->second, skipped);
    }
    changed_.clear();
    pending_ = false;
    // Every change goes through MarkChanged, so the kept keys are the values' keys unless values
    // were added beside it (a load or a reload reads the file into the map): only then are all the
    // keys walked, and those without a line rendered once.
    if (lines_.size() != values.size())
    {
        std::set<std::string> present;
        for (const auto& [key, value] : values)
        {
            if (key.Kind() != ScriptValueKind::String)
                continue;
            present.insert(key.GetString());
            if (lines_.find(key.GetString()) == lines_.end())
                lines_.emplace(key.GetString(), Render(key.GetString(), value, skipped));
        }
        std::erase_if(lines_, [&present](const auto& line) { return present.count(line.first) == 0; });
    }
    std::vector<Piece> out;
    out.reserve(lines_.size());
    for (const auto& [key, line] : lines_)
        if (line != nullptr)
            out.push_back(line);
    return out;
}

void SaveChangedPersistentData()
{
    for (KelvoPackage* package : GetLoadedPackages())
        package->SaveChangedPersistentData();
}
