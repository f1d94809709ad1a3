// Runs a call that must throw nimbrel::Error and returns its message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "nimbrel/util/error.hpp"

template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const nimbrel::Error& e) {
        return e.what();
    }
    return "<no error>";
}
