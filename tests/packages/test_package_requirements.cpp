// Requirements come first at every kind of load: a package whose scripts call what it requires
// while they load finds it loaded at the start, on a reload of all, on a reload of either package
// and on a hot reload of all; "Load" handlers run in the same order.
#include "PackageTestSupport.h"

#include <fstream>
#include <functional>

using kelvo::test::PackageTest;
using kelvo::test::RecordedLines;

namespace
{
// Whether the texts appear in recorded lines in this order; the first missing one otherwise.
std::string MissingInOrder(const std::vector<std::string>& texts)
{
    std::size_t at = 0;
    const auto& lines = RecordedLines();
    for (const std::string& text : texts)
    {
        while (at < lines.size() && lines[at].text.find(text) == std::string::npos)
            ++at;
        if (at == lines.size())
            return text;
        ++at;
    }
    return {};
}

std::size_t CountLines(const std::string& text)
{
    std::size_t n = 0;
    for (const auto& line : RecordedLines())
        n += line.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::vector<std::string> Names(const std::vector<KelvoPackage*>& packages)
{
    std::vector<std::string> names;
    for (const KelvoPackage* p : packages)
        names.push_back(p->GetName());
    return names;
}

TEST_F(PackageTest, RequirementsLoadFirstAtEveryLoad)
{
    AddFixture("requirer");
    AddFixture("required");
    SetBatchLoading(true);
    ASSERT_NE(LoadPackage("requirer", false, false, ""), nullptr) << AllLines();
    SetBatchLoading(false);
    // The list keeps the order in which packages were made; loads follow the requirements.
    EXPECT_EQ(JoinLoadedPackageNames(), "requirer,required");
    EXPECT_EQ(Names(LoadedPackagesRequirementsFirst()), (std::vector<std::string>{"required", "requirer"}));

    struct Step
    {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> in_order;
    };
    const Step steps[] = {
        {"start", [] {},
         {"Package 'required' loaded.", "Package 'requirer' loaded.", "requirer found: ready", "Load of required",
          "Load of requirer"}},
        {"reload all", [] { ReloadAllPackages(); },
         {"Package 'requirer' unloaded.", "Package 'required' unloaded.", "Package 'required' loaded.",
          "Package 'requirer' loaded.", "requirer found: ready", "Load of required", "Load of requirer"}},
        {"reload of the requirer", [] { ReloadPackage(FindLoadedPackage("requirer")); },
         {"Package 'requirer' loaded.", "requirer found: ready", "Load of requirer"}},
        {"reload of the requirement", [] { ReloadPackage(FindLoadedPackage("required")); },
         {"Package 'required' loaded.", "Load of required"}},
        {"hot reload all", [] { HotReloadAllPackages(); },
         {"Package 'required' hot reloaded.", "Package 'requirer' hot reloaded.", "requirer found: ready"}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        if (std::string(step.name) != "start")
            RecordedLines().clear();
        step.run();
        EXPECT_EQ(MissingInOrder(step.in_order), "") << AllLines();
        EXPECT_EQ(CountLines("No function called"), 0u) << AllLines();
        EXPECT_EQ(EvalString("requirer", "return Package.Call('required', 'F')"), "ready");
    }

    // A manifest changed since the last load, now requiring the requirer back: a reload of all
    // still loads each package once, and the order cuts the cycle where it closes.
    {
        std::ofstream(PackagePath("required") / "Package.toml")
            << "[package]\nname = \"required\"\ntype = \"script\"\npackages_requirements = [\"requirer\"]\n";
    }
    RecordedLines().clear();
    ReloadAllPackages();
    EXPECT_EQ(CountLines("Package 'required' loaded."), 1u) << AllLines();
    EXPECT_EQ(CountLines("Package 'requirer' loaded."), 1u) << AllLines();
    EXPECT_EQ(MissingInOrder({"Package 'required' loaded.", "requirer found: ready"}), "") << AllLines();
    EXPECT_EQ(Names(LoadedPackagesRequirementsFirst()), (std::vector<std::string>{"required", "requirer"}));
}
} // namespace
