// Global names a program may have of its own, each declared in a way that
// clashes with any other global declaration of the name (an alias or a
// variable cannot share its name with a class): the names of the registry's
// records and elements, and of the C libraries the codecs use.
#pragma once

#include <string>
#include <vector>

using Text = std::string;
using Link = std::vector<std::string>;
using Comment = std::string;
using Tag = int;
using Twt = std::string;
using Twter = std::string;
using TwtRegistry = std::vector<Twt>;
using Elem = int;
using Code = int;
using Subject = std::string;
using Mention = std::string;
using BangMention = std::string;
using DateTime = long;
using LineSeparator = char;
using Registry = std::vector<Twt>;
using Node = int;
using avro_obj_t = int;
inline int types = 0, pb = 0, fbs = 0, avro = 0, detail = 0;
