#pragma once

// The served demo project under the name the topic and mainline tests use.

#include "tests/http/served_demo.h"

namespace trov::test {

using sql::testing::Backend;
using sql::testing::PgDatabase;
using ServedProject = ServedDemo;

}  // namespace trov::test
