// Texts for the HTTP statuses that the Server may answer with.
#include "session.h"

namespace {

struct StatusText {
    long code;
    const char *text;
};

const StatusText kStatusTexts[] = {
    {400, "400 Bad Request.\nThe request had bad syntax or was inherently impossible to be satisfied."},
    {401,
     "401 Unauthorized.\nThe client should retry the request with a suitable Authorization header.\n"
     "Try providing different username and password; or if API key was used\n"
     "it has either expired or is not valid for registration purposes."},
    {402,
     "402 PaymentRequired.\nThe parameter to this message gives a specification of charging schemes "
     "acceptable.\n"
     "The client may retry the request with a suitable ChargeTo header."},
    {403, "403 Forbidden.\nThe request is for something forbidden. Authorization will not help."},
    {404, "404 Not found.\nThe server has not found anything matching the URI given."},
    {405,
     "405 Method Not Allowed.\nThe method specified in the Request - Line is not allowed for the resource\n"
     "identified by the Request - URI. The response MUST include an\n"
     "Allow header containing a list of valid methods for the requested resource."},
    {406,
     "406 Not Acceptable.\nThe resource identified by the request is only capable of generating response\n"
     "entities which have content characteristics not acceptable\n"
     "according to the accept headers sent in the request."},
    {407,
     "407 Proxy Authentication Required.\nThis code is similar to 401 (Unauthorized), but indicates that\n"
     "the client must first authenticate itself with the proxy."},
    {408,
     "408 Request Timeout.\nThe client did not produce a request within the time that the server was "
     "prepared "
     "to wait.\nThe client MAY repeat the request without modifications at any later time."},
    {410,
     "410 Gone.\nThe requested resource is no longer available at the server and no forwarding address is "
     "known."},
    {411,
     "411 Length Required.\nThe server refuses to accept the request without a defined Content - Length."},
    {412,
     "412 Precondition Failed.\nThe precondition given in one or more of the request - header fields\n"
     "evaluated to false when it was tested on the server"},
    {413,
     "413 Request Entity Too Large.\nThe server is refusing to process a request because the request\n"
     "entity is larger than the server is willing or able to process."},
    {414,
     "414 Request - URI Too Long.\nThe server is refusing to service the request because the\n"
     "Request - URI is longer than the server is willing to interpret."},
    {415,
     "415 Unsupported Media Type.\nThe server is refusing to service the request because the\n"
     "entity of the request is in a format not supported by the requested\n"
     "resource for the requested method."},
    {416,
     "416 Requested Range Not Satisfiable.\nA server SHOULD return a response with this status code\n"
     "if a request included a Range request - header field(section 14.35),\n"
     "and none of the range - specifier values in this field overlap\n"
     "the current extent of the selected resource, and the request\n"
     "did not include an If - Range request - header field."},
    {417,
     "417 Expectation Failed.\nThe expectation given in an Expect request - header field(see section 14.20)\n"
     "could not be met by this server, or, if the server is a proxy,\n"
     "the server has unambiguous evidence that the request could not be met\n"
     "by the next - hop server."},
    {500,
     "500 Internal Error.\nThe server encountered an unexpected condition which prevented it\n"
     "from fulfilling the request."},
    {501, "501 Not implemented.\nThe server does not support the facility required."},
    {502,
     "502 Bad Gateway.\nThe server, while acting as a gateway or proxy, received an invalid response\n"
     "from the upstream server it accessed in attempting to fulfill the request."},
    {503,
     "503 Service Unavailable.\nThe server is currently unable to handle the request due to a temporary\n"
     "overloading or maintenance of the server"},
    {504,
     "504 504 Gateway Timeout.\nThe server, while acting as a gateway or proxy, did not receive a\n"
     "timely response from the upstream server specified by the URI(e.g.HTTP, FTP, LDAP)\n"
     "or some other auxiliary server(e.g.DNS) it needed to access in\n"
     "attempting to complete the request."},
    {505,
     "505  HTTP Version Not Supported.\nThe server does not support, or refuses to support,\n"
     "the HTTP protocol version that was used in the request message."},
};

}  // namespace

const char *HTTPResponseCodeErrorToString(long code) {
    for (const StatusText &s : kStatusTexts)
        if (s.code == code) return s.text;
    return "";
}
