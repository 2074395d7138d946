#include "web_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>
// (kept apart so that sorting the includes keeps it first)

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "listing.h"
#include "node_client.h"
#include "platform/key_decoder.h"
#include "platform/terminal.h"
#include "platform/text_screen.h"
#include "platform/watch_protocol.h"

namespace watchtool {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;

constexpr auto kScanInterval = std::chrono::milliseconds(500);
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// A connection has this long from its accept to show the token; a browser
// sends its request at once.
constexpr auto kTokenTimeout = std::chrono::seconds(4);
// After a failed accept (out of descriptors with nothing to let go), the
// next one waits this long, doubling up to the most.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffMost = std::chrono::milliseconds(1000);
// Descriptors kept free of connections that have not shown the token: the
// nodes' sockets, the pages and the sysop's own connection need them.
constexpr int kReservedDescriptors = 32;
constexpr std::size_t kMostWithoutToken = 128;

// The page's files: the name it asks for, where it lies under the web
// root, and its type. Nothing else under the root is ever served.
struct PageFile {
  const char* target;
  const char* path;
  const char* type;
};
// HasPage uses the same table as its checklist, so a new entry here also makes a web root without
// that file unfit.
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/watch.js", "watch.js", "text/javascript; charset=utf-8"},
    {"/watch.css", "watch.css", "text/css; charset=utf-8"},
    {"/xterm.js", "node_modules/@xterm/xterm/lib/xterm.js", "text/javascript; charset=utf-8"},
    {"/xterm.css", "node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
};

std::string ReadWhole(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  // Tells only whether the file could be opened; an empty file is still ok and gives an empty
  // string.
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns 24 random bytes into 48 hex digits, which need no escaping in a URL. A failed or short
// read gives an empty string, which ServeWeb takes as a reason not to start.
std::string MakeToken() {
  unsigned char bytes[24] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) ::close(fd);
  if (!ok) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool IsToken(std::string_view s) {
  return s.size() == 48 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The kept token, or a new one kept for next time. The file must be this
// user's own regular file, mode 0600, in a directory only this user may
// write; anything else is refused, never used or replaced.
std::string KeptToken(const std::string& path, std::string& why) {
  std::string directory = std::filesystem::path(path).parent_path().string();
  std::error_code ignored;
  if (!directory.empty()) {
    std::filesystem::create_directories(std::filesystem::path(directory).parent_path(), ignored);
  }
  if (!directory.empty() && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + directory + ": " + std::strerror(errno);
    return {};
  }
  struct stat st {};
  if (!directory.empty() && (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                             st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    why = directory + " is not a directory of this user's alone";
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char text[64] = {};
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0777) == 0600) {
      n = ::read(fd, text, sizeof text);
    }
    ::close(fd);
    std::string token(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (n < 0 || !IsToken(token)) {
      why = path + " is not a token file of this user's (mode 0600, one token)";
      return {};
    }
    return token;
  }
  if (errno != ENOENT) {
    why = path + ": " + std::strerror(errno);
    return {};
  }
  std::string token = MakeToken();
  if (token.empty()) {
    why = "no random bytes for the token";
    return {};
  }
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string line = token + "\n";
  bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return {};
  }
  return token;
}

// Compares in time that does not depend on where the texts differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differing bits of the whole text without stopping early; diff stays zero only when
  // all bytes agree.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of name= in a query string (no decoding: the token is hex).
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The length test comes first so that pair[name.size()] exists. In "a=1&token=ab" the pair
    // "a=1" fails, the prefix is dropped and "token=ab" yields "ab". The first match wins, and a
    // missing name gives an empty string.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

class Server;

// One node: a watch connection to its door, and the door's screen as last
// received.
class Node : public std::enable_shared_from_this<Node> {
 public:
  Node(Server& server, asio::io_context& io, int number, std::string path)
      : server_(server), socket_(io), number_(number), path_(std::move(path)) {}
  void Start();
  void SendKeys(const std::string& keys);
  // Closing the socket cancels what is pending on it; those handlers then run with an error and
  // let go of their share in the node.
  void Stop() {
    beast::error_code ignored;
    socket_.close(ignored);
  }
  int number() const { return number_; }
  // False until the door has sent a screen. Until then the node is kept out of the page's list and
  // frames, and if it ends its going is not announced.
  bool ready() const { return reader_.hasScreen(); }
  const platform::TextScreen& screen() const { return mirror_; }
  const std::map<std::string, std::string>& info() const { return reader_.info(); }

 private:
  void Read();
  void Write();

  Server& server_;
  UnixSocket socket_;
  int number_;
  std::string path_;
  std::array<char, 16384> buffer_{};
  platform::watch::Reader reader_;
  platform::TextScreen mirror_;
  // The front is the message being written and must stay in place until its handler runs; new
  // messages join behind it.
  std::deque<std::string> out_;
  bool gone_ = false;
};

// One browser page: the WebSocket that carries every node's screen to it,
// each drawn by a renderer of its own, and the keys back.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(Server& server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}
  void Run(http::request<http::string_body> request);
  void NodesChanged();
  void ScreenChanged(int node);
  // Dropping the view also drops its renderer, so a later door with the same number starts with a
  // fresh one.
  void NodeGone(int node) { views_.erase(node); }

 private:
  struct View {
    platform::TerminalRenderer renderer;
    // Starts true, so a new view is drawn by the next Pump that can send, even if the node's
    // screen does not change.
    bool dirty = true;
    bool fresh = true;  // nothing sent yet
  };
  struct Message {
    std::string bytes;
    bool binary;
  };
  void ReadMessage();
  void HandleMessage(const std::string& text);
  void Pump();

  Server& server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<Message> out_;
  std::map<int, View> views_;
  bool open_ = false;
  // A WebSocket stream allows one write at a time; this flag holds Pump back until the current one
  // is done.
  bool writing_ = false;
  bool listDirty_ = true;
};

class HttpConnection;

class Server {
 public:
  Server(asio::io_context& io, const WebOptions& options, std::string root, std::string token)
      : io_(io),
        options_(options),
        root_(std::move(root)),
        token_(std::move(token)),
        acceptor_(io),
        scanTimer_(io),
        acceptTimer_(io),
        mostWithoutToken_(MostWithoutToken()) {}

  bool Listen(std::string& why);
  // Asks the bound socket rather than the options, so it gives the real port when 0 was asked for.
  // Needs a successful Listen first.
  int port() const { return acceptor_.local_endpoint().port(); }
  void Start() {
    Accept();
    Scan();
  }
  bool TokenOk(std::string_view token) const { return SameSecret(token, token_); }
  // The page file for a target, with the token put in the page.
  bool File(std::string_view target, std::string& body, std::string& type) const;

  const std::map<int, std::shared_ptr<Node>>& nodes() const { return nodes_; }
  // The pointer is good only while the node stays in nodes_, so callers use it at once and do not
  // store it.
  Node* FindNode(int number) const {
    auto it = nodes_.find(number);
    return it == nodes_.end() ? nullptr : it->second.get();
  }
  std::string NodeList() const;

  void AddPage(const std::shared_ptr<Page>& page) { pages_.push_back(page); }
  // The connections that may be let go when room is needed: those that
  // have not shown the token yet, and those with the token that wait
  // between requests. A connection is on the list from its accept until it
  // ends or becomes a page.
  // (Shared with the connections, whose handlers may outlive the server
  // when the program ends.)
  using ConnectionList = std::list<std::weak_ptr<HttpConnection>>;
  const std::shared_ptr<ConnectionList>& connections() const { return connections_; }
  void NodeChanged(Node& node, bool screen, bool info);
  void NodeGone(Node& node);

 private:
  void Accept();
  void Admit(tcp::socket socket);
  // Closes the oldest connection without the token, or (withToken) the
  // oldest one between requests; false when there is none.
  bool LetOneGo(bool withToken);
  void BackOff();
  static std::size_t MostWithoutToken();
  void Scan();
  template <typename F>
  void EachPage(F&& f) {
    std::vector<std::weak_ptr<Page>> kept;
    for (auto& weak : pages_) {
      if (auto page = weak.lock()) {
        f(*page);
        kept.push_back(weak);
      }
    }
    pages_ = std::move(kept);
  }

  asio::io_context& io_;
  WebOptions options_;
  std::string root_;
  std::string token_;
  tcp::acceptor acceptor_;
  asio::steady_timer scanTimer_;
  asio::steady_timer acceptTimer_;
  std::chrono::milliseconds acceptBackoff_{0};
  std::size_t mostWithoutToken_;
  std::shared_ptr<ConnectionList> connections_ = std::make_shared<ConnectionList>();
  std::map<int, std::shared_ptr<Node>> nodes_;
  std::vector<NodeStatus> stopped_;  // nodes whose door was killed outright
  std::vector<std::weak_ptr<Page>> pages_;
};

// An HTTP connection: the page's files, or the upgrade to the WebSocket.
// Until a request shows the token it has kTokenTimeout from its accept, and
// a request without the token is answered and the connection closed.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Server& server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        deadline_(std::chrono::steady_clock::now() + kTokenTimeout),
        list_(server.connections()) {}
  ~HttpConnection() { Untrack(); }
  void Begin() {
    self_ = list_->insert(list_->end(), weak_from_this());
    tracked_ = true;
    Read();
  }
  void Read() {
    request_ = {};
    waiting_ = true;
    if (hasToken_) {
      stream_.expires_after(kHttpTimeout);
    } else {
      stream_.expires_at(deadline_);
    }
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->waiting_ = false;
                       if (!ec) self->Handle();
                     });
  }
  bool hasToken() const { return hasToken_; }
  // Between requests (or before the first): nothing of it is under way.
  bool waiting() const { return waiting_; }
  bool letGo() const { return letGo_; }
  void LetGo() {
    letGo_ = true;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void Untrack() {
    if (tracked_) list_->erase(self_);
    tracked_ = false;
  }
  void Handle();
  void Respond(http::status status, std::string body, const std::string& type);

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<Server::ConnectionList> list_;
  Server::ConnectionList::iterator self_;
  bool tracked_ = false;
  bool hasToken_ = false;
  bool waiting_ = false;
  bool letGo_ = false;
};

// --- Node ------------------------------------------------------------------

void Node::Start() {
  // The handler shares ownership of the node, so Start needs a node already held by a shared_ptr
  // and cannot be called from the constructor.
  socket_.async_connect(asio::local::stream_protocol::endpoint(path_), [self = shared_from_this()](
                                                                           beast::error_code ec) {
    if (ec) {
      self->gone_ = true;
      self->server_.NodeGone(*self);
      return;
    }
    // The hello goes through the same queue as the keys, so keys arriving while it is being
    // written wait behind it.
    self->out_.push_back(std::string(1, static_cast<char>(platform::watch::kHelloWatch)));
    self->Write();
    self->Read();
  });
}

void Node::Read() {
  socket_.async_read_some(
      asio::buffer(buffer_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (self->gone_) return;
        // A closed connection, a read error and bytes the reader rejects are treated alike: the
        // node is given up, and a later scan may connect anew.
        if (ec || !self->reader_.Feed(std::string_view(self->buffer_.data(), n))) {
          self->gone_ = true;
          self->server_.NodeGone(*self);
          return;
        }
        bool screen = self->reader_.TakeScreenChanged();
        bool info = self->reader_.TakeInfoChanged();
        // The mirror must be up to date before the server is told, because a page may render from
        // it within that very call.
        if (screen) self->reader_.screen().ApplyTo(self->mirror_);
        if (screen || info) self->server_.NodeChanged(*self, screen, info);
        self->Read();
      });
}

void Node::SendKeys(const std::string& keys) {
  if (gone_ || keys.empty()) return;
  out_.push_back(keys);
  // A size of one means the queue was empty and no write is running. Otherwise the running write's
  // handler sends these keys in their turn.
  if (out_.size() == 1) Write();
}

void Node::Write() {
  if (out_.empty() || gone_) return;
  asio::async_write(socket_, asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      // The failed message stays at the front, so the queue does not become empty
                      // and SendKeys starts no further write.
                      if (ec) return;  // the read side notices the end
                      self->out_.pop_front();
                      self->Write();
                    });
}

// --- Page ------------------------------------------------------------------

void Page::Run(http::request<http::string_body> request) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Limits how much memory one browser message can take; a longer one fails the read and so ends
  // the page.
  ws_.read_message_max(64 * 1024);
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->open_ = true;
    self->server_.AddPage(self);
    for (const auto& [number, node] : self->server_.nodes()) {
      // The bare index expression creates the view, which starts out dirty and fresh. Nodes
      // without a screen yet get theirs through NodesChanged.
      if (node->ready()) self->views_[number];
    }
    self->Pump();
    self->ReadMessage();
  });
}

void Page::ReadMessage() {
  ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      // Stops Pump from starting new writes. With no further read started, the page goes once its
      // last handler is done.
      self->open_ = false;
      return;
    }
    std::string text = beast::buffers_to_string(self->in_.data());
    self->in_.consume(self->in_.size());
    self->HandleMessage(text);
    self->ReadMessage();
  });
}

// "K <node> <what the terminal sent>" for keys typed in a node's
// terminal, "F <node> <n>" for a function key button, "M <node> <text>"
// for a message to the node's caller.
void Page::HandleMessage(const std::string& text) {
  if (text.size() < 4 || text[1] != ' ') return;
  std::size_t space = text.find(' ', 2);
  if (space == std::string::npos) return;
  int number = std::atoi(text.substr(2, space - 2).c_str());
  Node* node = server_.FindNode(number);
  if (node == nullptr) return;
  std::string rest = text.substr(space + 1);
  std::string keys;
  if (text[0] == 'F') {
    int n = std::atoi(rest.c_str());
    if (n < 1 || n > 10) return;
    keys = std::string(1, '\0') + static_cast<char>(platform::kScanF1 + n - 1);
  } else if (text[0] == 'M') {
    keys = MessageBytes(rest);
  } else if (text[0] == 'K') {
    // The terminal's bytes become PC keys as at a local terminal; a
    // message is whole, so a lone ESC in it is the Escape key.
    platform::KeyDecoder decoder;
    decoder.Feed(rest);
    decoder.TimePassed(platform::KeyDecoder::kEscTimeoutMs);
    while (decoder.HasKey()) keys += static_cast<char>(decoder.TakeKey());
  }
  node->SendKeys(keys);
}

void Page::NodesChanged() {
  listDirty_ = true;
  for (const auto& [number, node] : server_.nodes()) {
    // Indexing leaves an existing view as it is, so only nodes that have become ready gain a new
    // one.
    if (node->ready()) views_[number];
  }
  Pump();
}

void Page::ScreenChanged(int node) {
  auto it = views_.find(node);
  if (it == views_.end()) return;
  it->second.dirty = true;
  Pump();
}

// Sends what is waiting; while a message is on its way nothing new is
// drawn, so a slow browser gets fewer frames rather than a growing queue.
void Page::Pump() {
  if (!open_ || writing_) return;
  // New messages are made only once the queue has drained. Changes that come during a write merely
  // set flags, so ten updates to one node during a slow write lead to a single frame with its
  // latest screen.
  if (out_.empty()) {
    if (listDirty_) {
      out_.push_back({server_.NodeList(), false});
      listDirty_ = false;
    }
    for (auto& [number, view] : views_) {
      Node* node = server_.FindNode(number);
      if (!view.dirty || node == nullptr || !node->ready()) continue;
      view.dirty = false;
      std::string bytes(1, static_cast<char>(number));
      // No auto-wrap, as the renderer expects of a terminal.
      if (view.fresh) bytes += "\x1b[?7l";
      view.fresh = false;
      view.renderer.Render(node->screen(), bytes);
      // A length of one means the renderer added nothing to the leading byte, so there is no frame
      // to send.
      if (bytes.size() > 1) out_.push_back({std::move(bytes), true});
    }
  }
  if (out_.empty()) return;
  writing_ = true;
  // The JSON list goes as text; the frames go as binary because their raw leading byte need not be
  // valid UTF-8, which a text message must be.
  ws_.binary(out_.front().binary);
  ws_.async_write(asio::buffer(out_.front().bytes),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    if (ec) {
                      self->open_ = false;
                      return;
                    }
                    // Removed only now, since the write reads straight from the front message's
                    // bytes.
                    self->out_.pop_front();
                    self->Pump();
                  });
}

// --- HTTP ------------------------------------------------------------------

void HttpConnection::Respond(http::status status, std::string body, const std::string& type) {
  // Held by a shared pointer that the write handler captures, because the response must outlive
  // this function until it is sent.
  auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
  response->set(http::field::server, "mchurch-watch");
  response->set(http::field::content_type, type);
  response->set(http::field::cache_control, "no-store");
  response->set("X-Content-Type-Options", "nosniff");
  response->set("X-Frame-Options", "DENY");
  response->set("Referrer-Policy", "no-referrer");
  response->keep_alive(request_.keep_alive());
  if (request_.method() != http::verb::head) response->body() = std::move(body);
  response->prepare_payload();
  // A HEAD answer has no body, so prepare_payload gives it length zero; this puts in the length
  // GET would report. The body was not moved from in this case, so its size still holds.
  if (request_.method() == http::verb::head) response->content_length(body.size());
  http::async_write(stream_, *response,
                    [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      if (response->keep_alive()) {
                        self->Read();
                      } else {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      }
                    });
}

void HttpConnection::Handle() {
  std::string_view target(request_.target().data(), request_.target().size());
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (!server_.TokenOk(QueryValue(query, "token"))) {
    request_.keep_alive(false);
    Respond(http::status::forbidden,
            "Forbidden: open the address mchurch-watch printed when it started, token and all.\n",
            "text/plain; charset=utf-8");
    return;
  }
  hasToken_ = true;
  if (path == "/ws" && websocket::is_upgrade(request_)) {
    stream_.expires_never();
    Untrack();
    std::make_shared<Page>(server_, stream_.release_socket())->Run(std::move(request_));
    return;
  }
  if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
    Respond(http::status::method_not_allowed, "Method not allowed\n", "text/plain; charset=utf-8");
    return;
  }
  std::string body, type;
  if (!server_.File(path, body, type)) {
    Respond(http::status::not_found, "Not found\n", "text/plain; charset=utf-8");
    return;
  }
  Respond(http::status::ok, std::move(body), type);
}

// --- Server ----------------------------------------------------------------

bool Server::Listen(std::string& why) {
  beast::error_code ec;
  auto address = asio::ip::make_address(options_.address, ec);
  if (ec) {
    why = "not an address: " + options_.address;
    return false;
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.port));
  acceptor_.open(endpoint.protocol(), ec);
  // Lets the server restart on the same port while connections of an earlier run linger. Each step
  // runs only if the one before succeeded, so ec keeps the first failure for the message.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    why = options_.address + " port " + std::to_string(options_.port) + ": " + ec.message();
    return false;
  }
  return true;
}

// Under a flood of connections the server neither spins nor locks the
// sysop out: it holds at most mostWithoutToken_ connections that have not
// shown the token, letting the oldest go for each new one beyond that, and
// each has only kTokenTimeout to show it; when the descriptors run out all
// the same, a connection that waits is let go for the new one, and with
// none to let go the next accept waits (backing off) instead of failing
// again at once.
void Server::Accept() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      acceptBackoff_ = std::chrono::milliseconds(0);
      Admit(std::move(socket));
      Accept();
      return;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::try_again) {
      Accept();  // that one connection went; the next may be fine
      return;
    }
    if ((ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE) &&
        (LetOneGo(false) || LetOneGo(true))) {
      Accept();
      return;
    }
    BackOff();
  });
}

void Server::BackOff() {
  acceptBackoff_ =
      acceptBackoff_.count() == 0
          ? kAcceptBackoffFirst
          : std::min(acceptBackoff_ * 2, std::chrono::milliseconds(kAcceptBackoffMost));
  acceptTimer_.expires_after(acceptBackoff_);
  acceptTimer_.async_wait([this](beast::error_code ec) {
    if (!ec && acceptor_.is_open()) Accept();
  });
}

void Server::Admit(tcp::socket socket) {
  std::size_t withoutToken = 0;
  for (const auto& weak : *connections_) {
    auto c = weak.lock();
    if (c && !c->hasToken() && !c->letGo()) ++withoutToken;
  }
  if (withoutToken >= mostWithoutToken_) LetOneGo(false);
  std::make_shared<HttpConnection>(*this, std::move(socket))->Begin();
}

bool Server::LetOneGo(bool withToken) {
  for (const auto& weak : *connections_) {
    auto c = weak.lock();
    if (!c || c->letGo() || c->hasToken() != withToken || (withToken && !c->waiting())) continue;
    c->LetGo();
    return true;
  }
  return false;
}

// The bound follows the process's descriptor limit, less a reserve for
// what the sysop's own use needs.
std::size_t Server::MostWithoutToken() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostWithoutToken;
  }
  auto room = static_cast<long long>(limit.rlim_cur) - kReservedDescriptors;
  return static_cast<std::size_t>(
      std::clamp<long long>(room / 4, 4, static_cast<long long>(kMostWithoutToken)));
}

void Server::Scan() {
  std::vector<NodeStatus> stopped = StoppedNodes(options_.directory);
  auto same = [](const NodeStatus& a, const NodeStatus& b) {
    return a.node == b.node && a.lastSeen == b.lastSeen && a.info == b.info;
  };
  if (!std::equal(stopped.begin(), stopped.end(), stopped_.begin(), stopped_.end(), same)) {
    stopped_ = std::move(stopped);
    EachPage([](Page& page) { page.NodesChanged(); });
  }
  for (const NodeSocket& found : FindNodes(options_.directory)) {
    if (nodes_.count(found.node)) continue;
    auto node = std::make_shared<Node>(*this, io_, found.node, found.path);
    nodes_[found.node] = node;
    node->Start();
  }
  scanTimer_.expires_after(kScanInterval);
  scanTimer_.async_wait([this](beast::error_code ec) {
    if (!ec) Scan();
  });
}

bool Server::File(std::string_view target, std::string& body, std::string& type) const {
  for (const PageFile& f : kPageFiles) {
    // The target is only compared with the table and does not become part of a file path, so one
    // with ".." in it simply finds no entry.
    if (target != f.target) continue;
    bool ok = false;
    body = ReadWhole(root_ + "/" + f.path, ok);
    if (!ok) return false;
    type = f.type;
    if (target == "/") {
      for (std::size_t at = body.find("__TOKEN__"); at != std::string::npos;
           at = body.find("__TOKEN__", at)) {
        // 9 is the length of the mark. The search goes on from the same place, and ends because a
        // token of hex digits cannot contain the mark.
        body.replace(at, 9, token_);
      }
    }
    return true;
  }
  return false;
}

std::string Server::NodeList() const {
  std::map<int, std::string> entries;
  for (const auto& [number, node] : nodes_) {
    if (!node->ready()) continue;
    std::string json = "{\"node\":" + std::to_string(number);
    for (const char* field : {"caller", "driver", "line", "left", "place", "state", "idle", "chat",
                              "watchers", "address"}) {
      auto it = node->info().find(field);
      json += std::string(",\"") + field +
              "\":" + JsonString(it == node->info().end() ? "" : it->second);
    }
    entries[number] = json + '}';
  }
  for (const NodeStatus& s : stopped_) {
    if (entries.count(s.node)) continue;
    auto field = [&](const char* name) {
      auto it = s.info.find(name);
      return JsonString(it == s.info.end() ? "" : it->second);
    };
    entries[s.node] = "{\"node\":" + std::to_string(s.node) +
                      ",\"stopped\":true,\"caller\":" + field("caller") +
                      ",\"place\":" + field("place") + ",\"log\":" + field("log") +
                      ",\"since\":" + JsonString(ClockTime(s.lastSeen)) + "}";
  }
  std::string json = "{\"type\":\"nodes\",\"nodes\":[";
  bool first = true;
  for (const auto& [number, entry] : entries) {
    if (!first) json += ',';
    first = false;
    json += entry;
  }
  return json + "]}";
}

void Server::NodeChanged(Node& node, bool screen, bool info) {
  int number = node.number();
  EachPage([&](Page& page) {
    // The list change goes first: it creates the view of a node that has just become ready, which
    // ScreenChanged would otherwise not find.
    if (info) page.NodesChanged();
    if (screen) page.ScreenChanged(number);
  });
}

void Server::NodeGone(Node& node) {
  int number = node.number();
  auto it = nodes_.find(number);
  // Acts only if the map still holds this very node, so a repeated call, or one from a node whose
  // number has since been taken by another, changes nothing.
  if (it == nodes_.end() || it->second.get() != &node) return;
  bool wasShown = node.ready();
  std::shared_ptr<Node> keep = it->second;  // lives until its handlers return
  nodes_.erase(it);
  keep->Stop();
  if (!wasShown) return;  // a dead door's socket: never on the page
  EachPage([&](Page& page) {
    page.NodeGone(number);
    page.NodesChanged();
  });
}

bool HasPage(const std::string& root) {
  for (const PageFile& f : kPageFiles) {
    if (!std::filesystem::is_regular_file(root + "/" + f.path)) return false;
  }
  return true;
}

}  // namespace

std::string DefaultTokenFile() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/mchurch-watch/web-token";
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/')
    return std::string(config) + "/mchurch-watch/web-token";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.config/mchurch-watch/web-token";
}

int ServeWeb(const WebOptions& options) {
  std::string root;
  for (const std::string& r : options.webRoots) {
    if (HasPage(r)) {
      root = r;
      break;
    }
  }
  if (root.empty()) {
    // The page without its terminal: the build could not run npm ci.
    for (const std::string& r : options.webRoots) {
      if (!std::filesystem::is_regular_file(r + "/index.html")) continue;
      if (std::filesystem::is_regular_file(r + "/package-lock.json")) {
        std::fprintf(stderr,
                     "mchurch-watch: the web watch has no terminal until npm ci can run; once the "
                     "npm registry can be reached: cd %s && npm ci\n",
                     r.c_str());
      } else {
        std::fprintf(stderr,
                     "mchurch-watch: the web watch has no terminal: %s has no xterm.js, as npm ci "
                     "could not run when this was built; build it again where it can\n",
                     r.c_str());
      }
      return 1;
    }
    std::fprintf(stderr, "mchurch-watch: the web page's files are not in any of:\n");
    for (const std::string& r : options.webRoots) std::fprintf(stderr, "  %s\n", r.c_str());
    std::fprintf(stderr,
                 "(the build puts them in watch-web/ beside the program when npm is found; "
                 "--web-root or MCHURCH_WATCH_WEB names another place)\n");
    return 1;
  }
  std::string token, why;
  if (options.tokenFile.empty()) {
    token = MakeToken();
    if (token.empty()) why = "no random bytes for the token";
  } else {
    token = KeptToken(options.tokenFile, why);
  }
  if (token.empty()) {
    std::fprintf(stderr, "mchurch-watch: %s\n", why.c_str());
    return 1;
  }
  asio::io_context io;
  Server server(io, options, root, token);
  if (!server.Listen(why)) {
    std::fprintf(stderr, "mchurch-watch: cannot listen on %s\n", why.c_str());
    return 1;
  }
  std::string host = options.address.find(':') != std::string::npos ? "[" + options.address + "]"
                                                                    : options.address;
  std::printf("mchurch-watch: watching %s\n", options.directory.c_str());
  std::printf("Open this address in a browser (the token in it is the key to every node):\n");
  std::printf("    http://%s:%d/?token=%s\n", host.c_str(), server.port(), token.c_str());
  if (!options.tokenFile.empty()) {
    std::printf("(the token is kept in %s for the next start)\n", options.tokenFile.c_str());
  }
  if (options.address != "127.0.0.1" && options.address != "::1") {
    std::printf(
        "Note: %s is not this machine's loopback address; anyone who can reach it and has the "
        "token can watch and kick, and the page is plain HTTP.\n",
        options.address.c_str());
  }
  std::fflush(stdout);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](beast::error_code, int) { io.stop(); });
  server.Start();
  io.run();
  return 0;
}

}  // namespace watchtool
