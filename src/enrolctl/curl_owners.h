// Owners for the C handles of libcurl and cJSON.
#pragma once

#include <curl/curl.h>

#include "c_handle.h"
#include "cjson_owner.h"

using CurlEasyPtr = node::CHandle<CURL, curl_easy_cleanup>;
using CurlSlistPtr = node::CHandle<curl_slist, curl_slist_free_all>;
using node::CJsonPtr;
using node::CJsonTextPtr;

// Appends one header line; the list stays owned by `list` (also when it was empty).
// Returns false when memory runs out, leaving the list as it was.
inline bool slistAppend(CurlSlistPtr &list, const char *line) {
    curl_slist *grown = curl_slist_append(list.get(), line);
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}
