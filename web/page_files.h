#pragma once
// The page's files, built into the program from web/page/ when it is built.

#include <string_view>

struct PageFile {
    std::string_view path;  // as requested: "/", "/tarvo.js"
    std::string_view contentType;
    std::string_view data;
};

// nullptr when there is no such file.
const PageFile* FindPageFile(std::string_view path);
