// The record types of the content and manifest modules that storage reads and writes.
#pragma once

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"
#include "nimbrel/types/delete_record.hpp"
#include "nimbrel/types/manifest.hpp"
#include "nimbrel/types/profile.hpp"
