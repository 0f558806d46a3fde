// What the main thread is running right now (a package and its event), kept so that a stop the main
// loop does not take up can say where the main thread is stuck.
#pragma once

#include <string>
#include <string_view>

// Marks the main thread as running event of package for the scope's lifetime; scopes nest. Main
// thread only: marking takes no lock and costs a few stores, since every package event is marked.
class ScopedMainActivity
{
public:
    ScopedMainActivity(std::string_view package, std::string_view event);
    ~ScopedMainActivity();
    ScopedMainActivity(const ScopedMainActivity&) = delete;
    ScopedMainActivity& operator=(const ScopedMainActivity&) = delete;
};

// "event 'Tick' of package 'name'" for the innermost running scope; empty when none runs. Safe from
// any thread.
std::string DescribeMainActivity();
