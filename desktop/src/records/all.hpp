// Every result record of the page, for code that names many of them.
#pragma once

#include "records/engagement.hpp"
#include "records/network.hpp"
#include "records/people.hpp"
#include "records/posts.hpp"
#include "records/settings.hpp"
