// The TOML reader: a single pass with one character of look-ahead (a few at most), recursing only
// into arrays and inline tables (bounded by kTomlMaxNesting). The library's own parser looks at the
// whole line again for every value it reads, so one long line cost time quadratic in its length.
#include "foundation/TomlReader.h"

#include "foundation/TomlRead.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale.h>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>

static_assert(std::is_same_v<toml::value, toml::basic_value<toml::discard_comments, std::unordered_map, std::vector>>,
              "TomlReader.h declares the library's value type as the library does");

// The cast makes bytes from 0x80 up compare as large values even where char is signed, so UTF-8
// text is never taken for a control; tab is the one byte below 0x20 allowed.
bool IsTomlControl(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

namespace
{
// U+FEFF as UTF-8: some editors start every file with it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int DigitValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    // Only called on characters already accepted by IsDigit or IsHexDigit: 'b' gives 11, 'F' gives
    // 15.
    return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}
bool IsBareKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '-';
}

// Standard UTF-8 in one to four bytes; callers pass only code points up to U+10FFFF that are not
// surrogates. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80)
        out += static_cast<char>(code);
    else if (code < 0x800)
    {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else
    {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// How a table of the document came to be: the redefinition rules depend on it. A table named only
// as the prefix of a header ([a] of [a.b]) may still get its own header once; one defined by a
// header or made by dotted keys may not; only dotted keys in its own section extend the latter.
enum class Origin : uint8_t
{
    Implicit,
    Header,
    Dotted,
};

// A table of the document (the root, a [header]'s, a prefix's, a dotted key's, an element of an
// [[array of tables]]). What a key = value line gives (scalars, arrays, inline tables) is final
// and kept as the library's values; tables stay here until the whole text has been read.
struct DocTable
{
    Origin origin = Origin::Implicit;
    size_t at = 0; // where it was named, for the library's error messages about its values
    size_t end = 0;
    toml::table values;
    // ReadHeader and ReadKeyValue refuse a name already held by values, tables or arrays, so each
    // name sits in one of the three maps only and Convert can merge them without collisions.
    // Tables are held by unique_ptr, so pointers to them stay valid while the maps grow.
    std::unordered_map<std::string, std::unique_ptr<DocTable>> tables;
    struct TableArray
    {
        size_t at = 0;
        size_t end = 0;
        // Never empty: an array of tables is created together with its first element, so a header
        // prefix may always step into items.back().
        std::vector<std::unique_ptr<DocTable>> items;
    };
    std::unordered_map<std::string, TableArray> arrays;
};

struct KeyPart
{
    // The key part after quotes and escapes are resolved; at and end span its bytes in the whole
    // text for messages.
    std::string name;
    size_t at = 0;
    size_t end = 0;
};

// An array's elements wait here until the array is closed and its size known: the library's value
// has no noexcept move, so a growing vector of values would copy every nested value on each growth.
struct Pending
{
    explicit Pending(toml::value&& v) : value(std::move(v)) {}
    // noexcept lets pending_ move its elements when it grows instead of copying them.
    Pending(Pending&& other) noexcept : value(std::move(other.value)) {}
    Pending& operator=(Pending&& other) noexcept
    {
        value = std::move(other.value);
        return *this;
    }
    toml::value value;
};

// Floats out of the range from_chars reads (subnormals on the way to zero) are read as the C
// library reads them, in the "C" locale whatever a script set.
double ReadFloatSlowly(const std::string& digits, bool& overflow)
{
    // The "C" locale is made once, on the first call, and reused; strtod_l then takes '.' as the
    // decimal point whatever locale was set. Infinity can only mean overflow here, because
    // ReadNumber handles "inf" before it gets this far.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const double value = strtod_l(digits.c_str(), nullptr, c_locale);
    overflow = std::isinf(value);
    return value;
}

class Reader
{
public:
    // mark_ is declared before location_, so it is initialised first and location_ can skip the
    // mark; reordering those members would break this constructor. location_ keeps its own copy of
    // the text without the mark.
    Reader(std::string_view text, const std::string& source_name, std::string region_name, const TomlBounds& bounds)
        : text_(text), source_name_(source_name), mark_(text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0),
          location_(std::move(region_name), std::string(text.substr(mark_))), bounds_(bounds)
    {
    }

    // Key/value lines go into the table of the last header read (the root before any header);
    // every line must end at a line break or the end of the text.
    toml::value Read()
    {
        // Offsets stay those of the whole text, mark included: messages name the file's own bytes.
        pos_ = mark_;
        DocTable root;
        root.origin = Origin::Header;
        root.at = mark_;
        // A one-byte region at the first character, so a message about the root points at the
        // start of the document.
        root.end = text_.size() > mark_ ? mark_ + 1 : mark_;
        // The root counts as a table too: with max_tables 0 even an empty text fails here.
        MadeTable(0);
        DocTable* section = &root;
        for (;;)
        {
            SkipBlankLines();
            if (AtEnd())
                break;
            if (Peek() == '[')
                section = ReadHeader(root);
            else
                ReadKeyValue(*section);
            EndLine();
        }
        return Convert(root);
    }

private:
    // ThrowTomlError always throws, so callers such as ReadValue may end on a Fail without
    // returning a value.
    [[noreturn]] void Fail(size_t at, const std::string& what) const
    {
        ThrowTomlError(text_, at, source_name_, what);
    }

    // Counts what the text makes against its bounds, where it is made.
    void MadeTable(size_t at)
    {
        if (++tables_ > bounds_.max_tables)
            Fail(at, "the text makes more tables than allowed (" + std::to_string(bounds_.max_tables) + ")");
    }
    void MadeValue(size_t at)
    {
        if (++values_ > bounds_.max_values)
            Fail(at, "the text makes more values than allowed (" + std::to_string(bounds_.max_values) + ")");
    }

    bool AtEnd() const { return pos_ >= text_.size(); }
    // The '\0' past the end is unambiguous: ReadToml refuses any text holding a NUL before a
    // Reader is made.
    char Peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    bool Has(char c, size_t ahead = 0) const { return pos_ + ahead < text_.size() && text_[pos_ + ahead] == c; }
    // A CR only counts as a line end when LF follows, so a lone CR reaches EndLine's or the
    // strings' own messages.
    bool HasNewline() const { return Has('\n') || (Has('\r') && Has('\n', 1)); }
    bool HasText(std::string_view what) const { return text_.compare(pos_, what.size(), what) == 0; }
    bool HasDigits(size_t from, size_t count) const
    {
        for (size_t i = from; i < from + count; ++i)
            if (pos_ + i >= text_.size() || !IsDigit(text_[pos_ + i]))
                return false;
        return true;
    }

    // Positions count from the start of the whole text but location_ starts after the mark, hence
    // the shift by mark_; all positions are at least mark_ because reading starts there.
    toml::detail::region Region(size_t first, size_t last) const
    {
        // The library's messages show the text without the mark, as an editor does.
        return toml::detail::region(location_, location_.begin() + static_cast<std::ptrdiff_t>(first - mark_),
                                    location_.begin() + static_cast<std::ptrdiff_t>(last - mark_));
    }

    // --- blanks, comments, line ends ---

    void SkipSpaces()
    {
        while (Has(' ') || Has('\t'))
            ++pos_;
    }

    // Only called once HasNewline holds, so a CR here is always the start of a CRLF pair.
    void SkipNewline() { pos_ += Has('\r') ? 2 : 1; }

    // Stops before a line end and leaves it for the caller; a CR followed by LF ends the comment,
    // while a lone CR fails as a control character.
    void SkipComment()
    {
        if (!Has('#'))
            return;
        ++pos_;
        while (!AtEnd() && text_[pos_] != '\n')
        {
            if (HasNewline())
                return;
            if (IsTomlControl(text_[pos_]))
                Fail(pos_, "a control character in a comment");
            ++pos_;
        }
    }

    // Blanks, comments and line ends: between the lines of the document and inside arrays.
    void SkipBlankLines()
    {
        for (;;)
        {
            SkipSpaces();
            SkipComment();
            if (!HasNewline())
                return;
            SkipNewline();
        }
    }

    // What may follow a key = value or a header: blanks, a comment, then the line's end.
    void EndLine()
    {
        SkipSpaces();
        SkipComment();
        if (AtEnd())
            return;
        // Something other than a line end, such as "a = 1 b", is refused here.
        if (!HasNewline())
            Fail(pos_, Has('\r') ? "a carriage return without a line feed" : "unexpected text after the end of the line's content");
        SkipNewline();
    }

    // --- keys ---

    std::string PathText(const std::vector<KeyPart>& parts, size_t count) const
    {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += (i == 0 ? "" : ".") + parts[i].name;
        return text;
    }

    // Spaces may surround each dot ("a . b" gives two parts); quoted parts go through the string
    // readers, so escapes work in keys and "" is a valid, empty part.
    void ReadKey(std::vector<KeyPart>& parts)
    {
        parts.clear();
        for (;;)
        {
            SkipSpaces();
            KeyPart part;
            part.at = pos_;
            if (Has('"') || Has('\''))
            {
                if (HasText("\"\"\"") || HasText("'''"))
                    Fail(pos_, "a multi-line string cannot be a key");
                part.name = Has('"') ? ReadBasicString() : ReadLiteralString();
            }
            else
            {
                while (!AtEnd() && IsBareKeyChar(text_[pos_]))
                    ++pos_;
                if (pos_ == part.at)
                    Fail(pos_, HasNewline() ? "a key is missing before the line's end" : "expected a key");
                part.name.assign(text_.substr(part.at, pos_ - part.at));
            }
            part.end = pos_;
            parts.push_back(std::move(part));
            SkipSpaces();
            if (!Has('.'))
                return;
            // The bound is checked only when another dot follows, so a key may have exactly
            // kTomlMaxKeyParts parts but not one more.
            if (parts.size() >= kTomlMaxKeyParts)
                Fail(pos_, "a dotted key has more parts than allowed (" + std::to_string(kTomlMaxKeyParts) + ")");
            ++pos_;
        }
    }

    void ReadEquals()
    {
        SkipSpaces();
        if (!Has('='))
            Fail(pos_, "expected '=' after a key");
        ++pos_;
        SkipSpaces();
    }

    // --- the document's tables ---

    [[noreturn]] void FailTaken(const DocTable& table, const std::vector<KeyPart>& parts, size_t i, const char* how) const
    {
        const auto value = table.values.find(parts[i].name);
        std::string what = "'" + PathText(parts, i + 1) + "' ";
        if (value != table.values.end() && value->second.is_table())
            what += "is an inline table, which cannot be extended";
        else if (value != table.values.end() && value->second.is_array())
            what += "is an array given as a value, which cannot be extended";
        else if (value != table.values.end())
            what += "is already defined as a value";
        else
            what += how;
        Fail(parts[i].at, what);
    }

    // The new table is counted first, so a refused bound throws before anything is added.
    DocTable* AddTable(DocTable& parent, const KeyPart& part, Origin origin)
    {
        MadeTable(part.at);
        auto table = std::make_unique<DocTable>();
        table->origin = origin;
        table->at = part.at;
        table->end = part.end;
        DocTable* added = table.get();
        parent.tables.emplace(part.name, std::move(table));
        return added;
    }

    // [a.b.c] and [[a.b.c]]: the new section's table.
    DocTable* ReadHeader(DocTable& root)
    {
        const size_t at = pos_;
        const bool array = Has('[', 1);
        pos_ += array ? 2 : 1;
        std::vector<KeyPart> parts;
        ReadKey(parts);
        if (!Has(']') || (array && !Has(']', 1)))
            Fail(pos_, array ? "expected ']]' closing the header" : "expected ']' closing the header");
        pos_ += array ? 2 : 1;
        DocTable* table = &root;
        for (size_t i = 0; i + 1 < parts.size(); ++i)
        {
            // A header's prefix walks through tables of any kind and into an array of tables' last
            // element; values (inline tables and arrays among them) are final.
            const KeyPart& part = parts[i];
            if (const auto sub = table->tables.find(part.name); sub != table->tables.end())
                table = sub->second.get();
            else if (const auto list = table->arrays.find(part.name); list != table->arrays.end())
                table = list->second.items.back().get();
            else if (table->values.count(part.name) != 0)
                FailTaken(*table, parts, i, "");
            else
                table = AddTable(*table, part, Origin::Implicit);
        }
        const KeyPart& last = parts.back();
        const std::string path = PathText(parts, parts.size());
        // [[a]] counts a table for each element, and a value once, when the array itself is first
        // made; a repeated [[a]] only appends an element, which becomes the new section.
        if (array)
        {
            MadeTable(at);
            if (const auto list = table->arrays.find(last.name); list != table->arrays.end())
            {
                auto item = std::make_unique<DocTable>();
                item->origin = Origin::Header;
                item->at = at;
                item->end = pos_;
                list->second.items.push_back(std::move(item));
                return list->second.items.back().get();
            }
            if (table->tables.count(last.name) != 0)
                Fail(at, "[[" + path + "]] names a table, not an array of tables");
            if (table->values.count(last.name) != 0)
                FailTaken(*table, parts, parts.size() - 1, "");
            MadeValue(at);
            DocTable::TableArray& list = table->arrays[last.name];
            list.at = at;
            list.end = pos_;
            auto item = std::make_unique<DocTable>();
            item->origin = Origin::Header;
            item->at = at;
            item->end = pos_;
            list.items.push_back(std::move(item));
            return list.items.back().get();
        }
        // [a.b] followed by [a] works because a was only Implicit; a second [a], or [a] after a.x
        // = 1 made a as a Dotted table, fails as defined twice.
        if (const auto sub = table->tables.find(last.name); sub != table->tables.end())
        {
            if (sub->second->origin != Origin::Implicit)
                Fail(at, "the table [" + path + "] is defined twice");
            sub->second->origin = Origin::Header;
            sub->second->at = at;
            sub->second->end = pos_;
            return sub->second.get();
        }
        if (table->arrays.count(last.name) != 0)
            Fail(at, "[" + path + "] names an array of tables, not a table");
        if (table->values.count(last.name) != 0)
            FailTaken(*table, parts, parts.size() - 1, "");
        DocTable* added = AddTable(*table, last, Origin::Header);
        added->at = at;
        added->end = pos_;
        return added;
    }

    // key = value in a section: dotted keys make (and extend) tables of their own section only.
    void ReadKeyValue(DocTable& section)
    {
        std::vector<KeyPart> parts;
        ReadKey(parts);
        ReadEquals();
        DocTable* table = &section;
        for (size_t i = 0; i + 1 < parts.size(); ++i)
        {
            const KeyPart& part = parts[i];
            if (const auto sub = table->tables.find(part.name); sub != table->tables.end())
            {
                if (sub->second->origin != Origin::Dotted)
                    Fail(part.at, "the table '" + PathText(parts, i + 1) +
                                      "' belongs to [table] headers; dotted keys cannot extend it");
                table = sub->second.get();
            }
            else if (table->arrays.count(part.name) != 0 || table->values.count(part.name) != 0)
                FailTaken(*table, parts, i, "is an array of tables; dotted keys cannot extend it");
            else
                table = AddTable(*table, part, Origin::Dotted);
        }
        KeyPart& last = parts.back();
        // Checked before the value is read, so a duplicate fails at its key, and its value is
        // neither parsed nor counted.
        if (table->values.count(last.name) != 0 || table->tables.count(last.name) != 0 ||
            table->arrays.count(last.name) != 0)
            Fail(last.at, "the key '" + PathText(parts, parts.size()) + "' is defined twice");
        toml::value value = ReadValue();
        table->values.emplace(std::move(last.name), std::move(value));
    }

    // Moves values out of the table, so each DocTable is converted only once. Values come first,
    // then sub-tables and arrays of tables, each with the region of where it was named.
    toml::value Convert(DocTable& table)
    {
        toml::value result(toml::table{}, Region(table.at, table.end), {});
        toml::table& out = result.as_table();
        out = std::move(table.values);
        for (auto& [name, sub] : table.tables)
            out.emplace(name, Convert(*sub));
        for (auto& [name, list] : table.arrays)
        {
            toml::value array(toml::array{}, Region(list.at, list.end), {});
            array.as_array().reserve(list.items.size());
            for (auto& item : list.items)
                array.as_array().push_back(Convert(*item));
            out.emplace(name, std::move(array));
        }
        return result;
    }

    // --- values ---

    toml::value ReadValue()
    {
        const size_t at = pos_;
        const char c = Peek();
        if (c == '{')
            MadeTable(at);
        else
            MadeValue(at);
        if (c == '"')
        {
            std::string text = HasText("\"\"\"") ? ReadMultiLineString('"') : ReadBasicString();
            return toml::value(toml::string(std::move(text), toml::string_t::basic), Region(at, pos_), {});
        }
        if (c == '\'')
        {
            std::string text = HasText("'''") ? ReadMultiLineString('\'') : ReadLiteralString();
            return toml::value(toml::string(std::move(text), toml::string_t::literal), Region(at, pos_), {});
        }
        if (c == '[')
            return ReadArray();
        if (c == '{')
            return ReadInlineTable();
        if (HasText("true") || HasText("false"))
        {
            const bool value = c == 't';
            pos_ += value ? 4 : 5;
            return toml::value(value, Region(at, pos_), {});
        }
        // Dates and times start with digits, so they are tried before numbers: "1979-05-27" has
        // four digits and '-', "07:32:00" two digits and ':', while "1234" goes on to ReadNumber.
        if (HasDigits(0, 4) && Has('-', 4))
            return ReadDateTime();
        if (HasDigits(0, 2) && Has(':', 2))
        {
            const toml::local_time time = ReadTime();
            return toml::value(time, Region(at, pos_), {});
        }
        // 'i' and 'n' cover unsigned inf and nan.
        if (IsDigit(c) || c == '+' || c == '-' || c == 'i' || c == 'n')
            return ReadNumber();
        if (AtEnd() || HasNewline())
            Fail(pos_, "a value is missing before the line's end");
        Fail(pos_, "expected a value");
    }

    // Steps into an array or inline table; where it opened.
    size_t Open()
    {
        if (++depth_ > kTomlMaxNesting)
            Fail(pos_, "arrays and inline tables nest deeper than allowed (" + std::to_string(kTomlMaxNesting) + ")");
        return pos_++;
    }

    // Elements are parked at the end of the shared pending_ from index first. For [1, [2, 3], 4],
    // 1 lands at 0, the inner array parks 2 and 3 at 1 and 2, builds itself and erases them, and
    // is then stored at 1, with 4 at 2. A comma before ']' is allowed.
    toml::value ReadArray()
    {
        const size_t at = Open();
        const size_t first = pending_.size();
        for (;;)
        {
            SkipBlankLines();
            if (Has(']'))
                break;
            if (AtEnd())
                Fail(at, "an array is not closed");
            pending_.emplace_back(ReadValue());
            SkipBlankLines();
            if (Has(','))
            {
                ++pos_;
                continue;
            }
            if (Has(']'))
                break;
            if (AtEnd())
                Fail(at, "an array is not closed");
            Fail(pos_, "expected ',' or ']' after a value in an array");
        }
        ++pos_;
        --depth_;
        toml::value result(toml::array{}, Region(at, pos_), {});
        toml::array& items = result.as_array();
        items.reserve(pending_.size() - first);
        for (size_t i = first; i < pending_.size(); ++i)
            items.push_back(std::move(pending_[i].value));
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
        return result;
    }

    // Fails only at the end of the text or at a line end (including a lone CR); otherwise it
    // returns and the caller reads on.
    void FailInInlineTable() const
    {
        if (AtEnd())
            Fail(pos_, "an inline table is not closed");
        if (HasNewline() || Has('\r'))
            Fail(pos_, "an inline table must stay on one line");
    }

    // An empty {} is allowed, but a comma directly before '}' is not. dotted_inline_ holds the
    // tables made by dotted keys inside inline tables.
    toml::value ReadInlineTable()
    {
        const size_t at = Open();
        toml::table table;
        SkipSpaces();
        std::vector<KeyPart> parts;
        if (!Has('}'))
        {
            for (;;)
            {
                SkipSpaces();
                FailInInlineTable();
                if (Has('}'))
                    Fail(pos_, "a comma must be followed by a key in an inline table");
                ReadKey(parts);
                FailInInlineTable();
                ReadEquals();
                FailInInlineTable();
                // Dotted keys make tables inside this inline table; those (and only those) other
                // dotted keys of the same inline table extend.
                toml::table* into = &table;
                for (size_t i = 0; i + 1 < parts.size(); ++i)
                {
                    const KeyPart& part = parts[i];
                    const auto found = into->find(part.name);
                    if (found == into->end())
                    {
                        MadeTable(part.at);
                        toml::value sub(toml::table{}, Region(part.at, part.end), {});
                        toml::table* made = &into->emplace(part.name, std::move(sub)).first->second.as_table();
                        dotted_inline_.insert(made);
                        into = made;
                        continue;
                    }
                    // {a.b = 1, a.c = 2} extends a, since a dotted key made it; {a = {b = 1}, a.c
                    // = 2} fails because a was given as an inline table.
                    if (!found->second.is_table() || dotted_inline_.count(&found->second.as_table()) == 0)
                        Fail(part.at, "'" + PathText(parts, i + 1) + "' " +
                                          (found->second.is_table() ? "is an inline table, which cannot be extended"
                                                                    : "is already defined as a value"));
                    into = &found->second.as_table();
                }
                KeyPart& last = parts.back();
                if (into->count(last.name) != 0)
                    Fail(last.at, "the key '" + PathText(parts, parts.size()) + "' is defined twice");
                toml::value value = ReadValue();
                into->emplace(std::move(last.name), std::move(value));
                SkipSpaces();
                if (Has(','))
                {
                    ++pos_;
                    continue;
                }
                if (Has('}'))
                    break;
                FailInInlineTable();
                Fail(pos_, "expected ',' or '}' after a value in an inline table");
            }
        }
        ++pos_;
        --depth_;
        toml::value result(toml::table{}, Region(at, pos_), {});
        result.as_table() = std::move(table);
        return result;
    }

    // --- strings ---

    void ReadEscape(std::string& out)
    {
        const size_t at = pos_;
        ++pos_;
        const char c = Peek();
        ++pos_;
        switch (c)
        {
        case 'b': out += '\b'; return;
        case 't': out += '\t'; return;
        case 'n': out += '\n'; return;
        case 'f': out += '\f'; return;
        case 'r': out += '\r'; return;
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case 'u':
        case 'U':
        {
            const size_t digits = c == 'u' ? 4 : 8;
            uint32_t code = 0;
            for (size_t i = 0; i < digits; ++i, ++pos_)
            {
                if (!IsHexDigit(Peek()))
                    Fail(at, std::string("\\") + c + " must be followed by " + std::to_string(digits) + " hex digits");
                code = code * 16 + static_cast<uint32_t>(DigitValue(Peek()));
            }
            if ((code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
                Fail(at, "the escape names no Unicode character (a surrogate or above U+10FFFF)");
            AppendUtf8(out, code);
            return;
        }
        default: Fail(at, "an unknown escape sequence in a string");
        }
    }

    // Copies each run of plain bytes in one append and stops at the byte that decides: the closing
    // quote, an escape, a line end, or a control character. Tab is kept, since IsTomlControl lets
    // it through.
    std::string ReadBasicString()
    {
        const size_t at = pos_;
        ++pos_;
        std::string out;
        for (;;)
        {
            const size_t run = pos_;
            while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
                   !IsTomlControl(text_[pos_]))
                ++pos_;
            out.append(text_.substr(run, pos_ - run));
            if (AtEnd() || Has('\n') || Has('\r'))
                Fail(at, "a string is not closed before the line's end");
            if (Has('"'))
            {
                ++pos_;
                return out;
            }
            if (Has('\\'))
                ReadEscape(out);
            else
                Fail(pos_, "a control character in a string");
        }
    }

    // No escapes: the result is the bytes between the quotes, pos_ - 1 leaving out the closing
    // one.
    std::string ReadLiteralString()
    {
        const size_t at = pos_;
        ++pos_;
        const size_t run = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\'' && !IsTomlControl(text_[pos_]))
            ++pos_;
        if (AtEnd() || Has('\n') || Has('\r'))
            Fail(at, "a string is not closed before the line's end");
        if (!Has('\''))
            Fail(pos_, "a control character in a string");
        ++pos_;
        return std::string(text_.substr(run, pos_ - 1 - run));
    }

    // The quotes at pos_ of a multi-line string: fewer than three are text, three to five close it
    // (the extra ones being its last characters). True when it closed.
    bool ReadQuotes(char quote, std::string& out)
    {
        size_t count = 0;
        while (Has(quote, count))
            ++count;
        if (count > 5)
            Fail(pos_, "too many quotes closing a multi-line string");
        pos_ += count;
        if (count < 3)
        {
            out.append(count, quote);
            return false;
        }
        out.append(count - 3, quote);
        return true;
    }

    // Moves past the opening three quotes; a line end right after them is not part of the string.
    void SkipFirstNewline()
    {
        pos_ += 3;
        if (HasNewline())
            SkipNewline();
    }

    // """...""" (with escapes and line-ending backslashes) or '''...''' (taken as it stands).
    std::string ReadMultiLineString(char quote)
    {
        const size_t at = pos_;
        const bool escapes = quote == '"';
        SkipFirstNewline();
        std::string out;
        for (;;)
        {
            const size_t run = pos_;
            // LF passes inside the run but CR stops it: a CRLF is kept as "\r\n", and a lone CR
            // fails. In '''...''' a backslash is ordinary text because escapes is false.
            while (pos_ < text_.size() && text_[pos_] != quote && !(escapes && text_[pos_] == '\\') &&
                   (!IsTomlControl(text_[pos_]) || text_[pos_] == '\n'))
                ++pos_;
            out.append(text_.substr(run, pos_ - run));
            if (AtEnd())
                Fail(at, "a multi-line string is not closed");
            if (Has(quote))
            {
                if (ReadQuotes(quote, out))
                    return out;
                continue;
            }
            if (Has('\\'))
            {
                SkipLineEndingBackslashOrEscape(out);
                continue;
            }
            if (HasNewline())
            {
                out += "\r\n";
                pos_ += 2;
                continue;
            }
            Fail(pos_, Has('\r') ? "a carriage return without a line feed" : "a control character in a string");
        }
    }

    // A backslash ending a line joins it to the next text, with every blank between; any other
    // is an escape.
    void SkipLineEndingBackslashOrEscape(std::string& out)
    {
        size_t after = pos_ + 1;
        while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t'))
            ++after;
        const bool line_end = after < text_.size() &&
                              (text_[after] == '\n' ||
                               (text_[after] == '\r' && after + 1 < text_.size() && text_[after + 1] == '\n'));
        if (!line_end)
        {
            ReadEscape(out);
            return;
        }
        pos_ = after;
        while (Has(' ') || Has('\t') || HasNewline())
            pos_ += Has('\r') ? 2 : 1;
    }

    // --- numbers ---

    // Digits with single underscores between them, appended without the underscores.
    void ReadDigits(std::string& out, bool (*is_digit)(char), const char* what)
    {
        if (!is_digit(Peek()))
            Fail(pos_, std::string("expected ") + what);
        for (;;)
        {
            out += Peek();
            ++pos_;
            if (Has('_'))
            {
                ++pos_;
                if (!is_digit(Peek()))
                    Fail(pos_ - 1, "an underscore must stand between two digits");
                continue;
            }
            if (!is_digit(Peek()))
                return;
        }
    }

    toml::value ReadNumber()
    {
        const size_t at = pos_;
        const bool negative = Has('-');
        const bool sign = negative || Has('+');
        if (sign)
            ++pos_;
        // A sign may come before inf or nan; "-inf" gives negative infinity.
        if (HasText("inf") || HasText("nan"))
        {
            const bool inf = Has('i');
            pos_ += 3;
            double value = inf ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
            return toml::value(negative ? -value : value, Region(at, pos_), {});
        }
        std::string digits;
        // Prefixed integers take no sign. Their value may not pass the largest int64:
        // 0x7fffffffffffffff is read, 0x8000000000000000 fails.
        if (!sign && Has('0') && (Has('x', 1) || Has('o', 1) || Has('b', 1)))
        {
            const char prefix = Peek(1);
            pos_ += 2;
            const int base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
            if (base == 16)
                ReadDigits(digits, IsHexDigit, "hex digits after 0x");
            else if (base == 8)
                ReadDigits(digits, [](char c) { return c >= '0' && c <= '7'; }, "octal digits after 0o");
            else
                ReadDigits(digits, [](char c) { return c == '0' || c == '1'; }, "binary digits after 0b");
            uint64_t value = 0;
            for (const char d : digits)
            {
                const auto digit = static_cast<uint64_t>(DigitValue(d));
                // value > (max - digit) / base is the same test as value * base + digit > max,
                // done without overflowing.
                if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / base)
                    Fail(at, "an integer out of the 64-bit range");
                value = value * static_cast<uint64_t>(base) + digit;
            }
            return toml::value(static_cast<toml::integer>(value), Region(at, pos_), {});
        }
        // A '-' is written into the digits so from_chars reads the negative value, which lets
        // -9223372036854775808 through; a '+' is left out.
        if (negative)
            digits += '-';
        ReadDigits(digits, IsDigit, "a value");
        const size_t integer_digits = digits.size() - (negative ? 1 : 0);
        // "0", "-0" and "0.5" pass, since the integer part has one digit; "01" fails.
        if (integer_digits > 1 && digits[negative ? 1 : 0] == '0')
            Fail(at, "a number with leading zeros");
        bool is_float = false;
        if (Has('.'))
        {
            ++pos_;
            digits += '.';
            ReadDigits(digits, IsDigit, "a digit after the decimal point");
            is_float = true;
        }
        if (Has('e') || Has('E'))
        {
            ++pos_;
            digits += 'e';
            if (Has('+') || Has('-'))
            {
                digits += Peek();
                ++pos_;
            }
            ReadDigits(digits, IsDigit, "digits of the exponent");
            is_float = true;
        }
        // "1." fails because a digit must follow the point; "1e5" is a float. A value from_chars
        // refuses as out of range goes to ReadFloatSlowly, and only an infinite result from there
        // is refused.
        if (is_float)
        {
            double value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            bool overflow = false;
            if (error == std::errc::result_out_of_range)
                value = ReadFloatSlowly(digits, overflow);
            else if (error != std::errc() || end != digits.data() + digits.size())
                Fail(at, "a malformed float");
            if (overflow)
                Fail(at, "a float out of the 64-bit range");
            return toml::value(value, Region(at, pos_), {});
        }
        int64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc::result_out_of_range)
            Fail(at, "an integer out of the 64-bit range");
        if (error != std::errc() || end != digits.data() + digits.size())
            Fail(at, "a malformed integer");
        return toml::value(static_cast<toml::integer>(value), Region(at, pos_), {});
    }

    // --- dates and times ---

    int ReadTwoDigits()
    {
        if (!HasDigits(0, 2))
            Fail(pos_, "expected two digits in a date or time");
        const int value = (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
        pos_ += 2;
        return value;
    }

    void ReadSeparator(char separator)
    {
        if (!Has(separator))
            Fail(pos_, std::string("expected '") + separator + "' in a date or time");
        ++pos_;
    }

    toml::local_time ReadTime()
    {
        const size_t at = pos_;
        const int hour = ReadTwoDigits();
        ReadSeparator(':');
        const int minute = ReadTwoDigits();
        ReadSeparator(':');
        const int second = ReadTwoDigits();
        // A second of 60 is accepted, for leap seconds.
        if (hour > 23 || minute > 59 || second > 60)
            Fail(at, "an invalid time (hours 00-23, minutes 00-59, seconds 00-60)");
        int fraction[3] = {0, 0, 0}; // milli-, micro-, nanoseconds; digits beyond those are dropped
        if (Has('.'))
        {
            ++pos_;
            if (!IsDigit(Peek()))
                Fail(pos_, "expected digits after the decimal point of a time");
            // Fraction digit d adds to fraction[d / 3] with weight 100, 10 or 1: ".1234" gives 123
            // milliseconds and 400 microseconds. Digits after the ninth are read but dropped.
            for (size_t digit = 0; IsDigit(Peek()); ++digit, ++pos_)
                if (digit < 9)
                    fraction[digit / 3] += (Peek() - '0') * (digit % 3 == 0 ? 100 : digit % 3 == 1 ? 10 : 1);
        }
        return toml::local_time(hour, minute, second, fraction[0], fraction[1], fraction[2]);
    }

    // ReadValue has already checked four digits and a '-', so the year is built directly and pos_
    // moves past both.
    toml::value ReadDateTime()
    {
        const size_t at = pos_;
        const int year = (text_[pos_] - '0') * 1000 + (text_[pos_ + 1] - '0') * 100 + (text_[pos_ + 2] - '0') * 10 +
                         (text_[pos_ + 3] - '0');
        pos_ += 5;
        const int month = ReadTwoDigits();
        ReadSeparator('-');
        const int day = ReadTwoDigits();
        // Gregorian rule: 2000 is a leap year, 1900 is not, so 1900-02-29 fails.
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        const int days = month == 2 ? (leap ? 29 : 28) : (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
        if (month < 1 || month > 12 || day < 1 || day > days)
            Fail(at, "an invalid date (months 01-12, days as many as the month has)");
        const toml::local_date date(year, static_cast<toml::month_t>(month - 1), day);
        // A space starts a time only when two digits and ':' follow it, so "1979-05-27 # note"
        // stays a date and the space is left for EndLine.
        const bool time_follows =
            Has('T') || Has('t') || (Has(' ') && HasDigits(1, 2) && Has(':', 3));
        if (!time_follows)
            return toml::value(date, Region(at, pos_), {});
        ++pos_;
        const toml::local_datetime local(date, ReadTime());
        if (Has('Z') || Has('z'))
        {
            ++pos_;
            return toml::value(toml::offset_datetime(local, toml::time_offset(0, 0)), Region(at, pos_), {});
        }
        if (Has('+') || Has('-'))
        {
            const bool negative = Has('-');
            ++pos_;
            const int hours = ReadTwoDigits();
            ReadSeparator(':');
            const int minutes = ReadTwoDigits();
            if (hours > 23 || minutes > 59)
                Fail(at, "an invalid time offset (hours 00-23, minutes 00-59)");
            // Both parts take the sign: "-07:30" gives -7 hours and -30 minutes.
            const toml::time_offset offset(negative ? -hours : hours, negative ? -minutes : minutes);
            return toml::value(toml::offset_datetime(local, offset), Region(at, pos_), {});
        }
        return toml::value(local, Region(at, pos_), {});
    }

    // text_, source_name_ and bounds_ refer to the caller's objects, which must outlive the
    // Reader, as in ReadToml where it is a temporary. Positions in pos_ are byte offsets into the
    // whole text, mark included.
    std::string_view text_;
    const std::string& source_name_;
    size_t mark_; // the byte-order mark's bytes at the start (none or three)
    toml::detail::location location_; // the text as the library's error messages show it
    const TomlBounds& bounds_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    size_t tables_ = 0;
    size_t values_ = 0;
    std::vector<Pending> pending_;
    std::unordered_set<const toml::table*> dotted_inline_;
};
} // namespace

namespace
{
// A byte that is not a UTF-8 continuation byte (10xxxxxx); columns and excerpt cuts count only
// these, so "é" counts as one column.
bool StartsCharacter(char c)
{
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
}

// The line around `at`, shown as the TOML library shows it (" 4 | name = ..." and a caret below),
// cut to a window around the fault: a line may be a megabyte long. Control characters show as '?'.
std::string Excerpt(std::string_view text, size_t at, size_t line, size_t line_start)
{
    constexpr size_t kContext = 60; // bytes shown before and after the fault
    size_t first = at - std::min(at - line_start, kContext);
    while (first > line_start && !StartsCharacter(text[first]))
        --first;
    size_t last = at;
    while (last < text.size() && text[last] != '\n' && text[last] != '\r' && (last - at < kContext || !StartsCharacter(text[last])))
        ++last;
    const bool cut_before = first > line_start;
    const bool cut_after = last < text.size() && text[last] != '\n' && text[last] != '\r';
    std::string shown;
    std::string caret;
    const auto show = [&](size_t from, size_t to, bool before_fault)
    {
        for (size_t i = from; i < to; ++i)
        {
            const char c = text[i];
            shown += c != '\t' && IsTomlControl(c) ? '?' : c;
            if (before_fault && StartsCharacter(c))
                caret += c == '\t' ? '\t' : ' ';
        }
    };
    if (cut_before)
    {
        // A cut line still shows its key when the key is short: what reads the message (the
        // settings' password masking, a reader) knows which value it is looking at.
        if (const size_t equals = text.substr(line_start, first - line_start).find('=');
            equals != std::string_view::npos && equals < kContext)
            show(line_start, line_start + equals + 1, true);
        shown += "...";
        caret += "   ";
    }
    show(first, at, true);
    show(at, last, false);
    if (cut_after)
        shown += "...";
    const std::string number = std::to_string(line);
    const std::string gutter(number.size() + 1, ' ');
    return gutter + " |\n " + number + " | " + shown + "\n" + gutter + " | " + caret + "^-- here";
}
} // namespace

void ThrowTomlError(std::string_view text, size_t at, const std::string& source_name, const std::string& what)
{
    at = std::min(at, text.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < at; ++i)
        if (text[i] == '\n')
        {
            ++line;
            line_start = i + 1;
        }
    // An editor shows no mark: the first line's columns count from what follows it.
    if (line_start == 0 && text.substr(0, kByteOrderMark.size()) == kByteOrderMark && at >= kByteOrderMark.size())
        line_start = kByteOrderMark.size();
    size_t column = 1;
    for (size_t i = line_start; i < at; ++i)
        column += StartsCharacter(text[i]) ? 1 : 0;
    throw std::runtime_error("[error] toml::parse: " + what + "\n --> " + source_name + "\n line " +
                             std::to_string(line) + ", byte " + std::to_string(at) + ", column " +
                             std::to_string(column) + "\n" + Excerpt(text, at, line, line_start));
}

toml::value ReadToml(std::string_view text, const std::string& source_name, const TomlBounds& bounds)
{
    // The length is checked first, with the fault placed at the bound, so an oversized text is not
    // scanned further. The NUL check here is what lets Peek use '\0' for the end.
    if (text.size() > bounds.max_text_bytes)
        ThrowTomlError(text, bounds.max_text_bytes, source_name,
                       "the text is longer than allowed (" + std::to_string(bounds.max_text_bytes) + " bytes)");
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        ThrowTomlError(text, nul, source_name, "the text holds a NUL byte");
    // Every value keeps where it came from, for the library's messages about it (a key of the
    // wrong type, say). The library copies that name into each value: a file's own name fits a
    // short string's inline room where a whole path costs an allocation per value.
    std::string region_name = std::filesystem::path(source_name).filename().string();
    // A name with no file part (an empty one, or one ending in a separator) falls back to the
    // whole source name.
    if (region_name.empty())
        region_name = source_name;
    return Reader(text, source_name, std::move(region_name), bounds).Read();
}
