// Owners for the C handles of libcurl and cJSON.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <memory>

struct CurlEasyDeleter {
    void operator()(CURL *h) const {
        if (h) curl_easy_cleanup(h);
    }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist *l) const {
        if (l) curl_slist_free_all(l);
    }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Appends one header line; the list stays owned by `list` (also when it was empty).
// Returns false when memory runs out, leaving the list as it was.
inline bool slist_append(CurlSlistPtr &list, const char *line) {
    curl_slist *grown = curl_slist_append(list.get(), line);
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

struct CJsonDeleter {
    void operator()(cJSON *j) const {
        if (j) cJSON_Delete(j);
    }
};
using CJsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;

struct CJsonTextDeleter {
    void operator()(char *p) const {
        if (p) cJSON_free(p);
    }
};
using CJsonTextPtr = std::unique_ptr<char, CJsonTextDeleter>;
