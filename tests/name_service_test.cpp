#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "name_service.hpp"

namespace zr {
namespace {

// One request as a line: "[family/publisher:]host.rank OP key[=value] ...
// [wait] [once]", of family "pmi1" and publisher "ns" unless given.
NameRequest parse(const std::string& text, uint32_t id) {
  NameRequest r;
  r.id = id;
  r.family = "pmi1";
  r.publisher = "ns";
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = text.find(' ', i);
    words.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  size_t w = 0;
  if (const size_t colon = words[w].find(':'); colon != std::string::npos) {
    const std::string fp = words[w].substr(0, colon);
    r.family = fp.substr(0, fp.find('/'));
    r.publisher = fp.substr(fp.find('/') + 1);
    words[w].erase(0, colon + 1);
  }
  r.host = std::stoi(words[w].substr(0, words[w].find('.')));
  r.rank = std::stoi(words[w].substr(words[w].find('.') + 1));
  ++w;
  const std::string op = words[w++];
  r.op = op == "publish" ? NameOp::kPublish : op == "lookup" ? NameOp::kLookup : NameOp::kUnpublish;
  for (; w < words.size(); ++w) {
    if (words[w] == "wait") {
      r.wait = true;
      continue;
    }
    if (words[w] == "once") {
      r.once = true;
      continue;
    }
    const size_t eq = words[w].find('=');
    r.pairs.push_back({words[w].substr(0, eq), eq == std::string::npos ? "" : words[w].substr(eq + 1)});
  }
  return r;
}

std::string text(const NameAnswer& a) {
  static const char* const kStatus[] = {"ok", "not found", "taken", "refused"};
  std::string out = std::to_string(a.host) + "." + std::to_string(a.rank) + " #" +
                    std::to_string(a.id) + " " + kStatus[static_cast<int>(a.status)];
  if (!a.key.empty()) out += " " + a.key;
  if (!a.error.empty()) out += ": " + a.error;
  for (const NamePair& p : a.found) out += " " + p.key + "=" + p.value;
  return out;
}

struct Step {
  std::string request;
  std::vector<std::string> answers;
};

void run(NameService& s, const std::vector<Step>& steps) {
  uint32_t id = 0;
  for (const Step& step : steps) {
    std::vector<std::string> got;
    for (const NameAnswer& a : s.request(parse(step.request, ++id))) got.push_back(text(a));
    EXPECT_EQ(got, step.answers) << "#" << id << " " << step.request;
  }
}

TEST(NameService, PublishesLooksUpAndUnpublishes) {
  NameService s;
  run(s, {
             {"0.0 publish svc=port-a", {"0.0 #1 ok"}},
             {"1.3 lookup svc", {"1.3 #2 ok svc=port-a"}},
             // Taken by anyone, even the publisher itself; nothing of the
             // refused request stays.
             {"1.3 publish other=x svc=port-b", {"1.3 #3 taken svc"}},
             {"0.0 publish svc=port-a", {"0.0 #4 taken svc"}},
             {"1.3 lookup other", {"1.3 #5 not found other"}},
             // What is found is answered, in the order asked.
             {"0.1 publish b=2 a=1", {"0.1 #6 ok"}},
             {"1.2 lookup a nope b", {"1.2 #7 ok a=1 b=2"}},
             // Only the publisher's own entries go, and all or none.
             {"1.3 unpublish svc", {"1.3 #8 not found svc"}},
             {"ns2/other:0.0 unpublish svc", {"0.0 #9 not found svc"}},
             {"0.0 unpublish svc a", {"0.0 #10 not found a"}},
             {"0.0 lookup svc", {"0.0 #11 ok svc=port-a"}},
             {"0.0 unpublish svc", {"0.0 #12 ok"}},
             {"0.0 unpublish svc", {"0.0 #13 not found svc"}},
             {"1.3 lookup svc", {"1.3 #14 not found svc"}},
             // Free again for anyone.
             {"1.3 publish svc=port-c", {"1.3 #15 ok"}},
             {"0.0 lookup svc", {"0.0 #16 ok svc=port-c"}},
         });
  EXPECT_EQ(s.entries(), 3u);
}

TEST(NameService, KeepsFamiliesApart) {
  NameService s;
  run(s, {
             {"pmi1/ns:0.0 publish svc=text-port", {"0.0 #1 ok"}},
             {"pmix/ns:0.0 lookup svc", {"0.0 #2 not found svc"}},
             {"pmix/ns:0.1 publish svc=packed", {"0.1 #3 ok"}},
             {"pmi1/ns:1.1 lookup svc", {"1.1 #4 ok svc=text-port"}},
             {"pmix/ns:1.1 lookup svc", {"1.1 #5 ok svc=packed"}},
             // One family's waiting lookup is not completed by the other's publish.
             {"pmix/ns:1.2 lookup late wait", {}},
             {"pmi1/ns:0.0 publish late=1", {"0.0 #7 ok"}},
             {"pmix/ns:0.0 publish late=2", {"0.0 #8 ok", "1.2 #6 ok late=2"}},
         });
}

TEST(NameService, WaitingLookupsAreAnsweredByThePublishThatCompletesThem) {
  NameService s;
  run(s, {
             {"1.4 lookup a b wait", {}},
             {"2.5 lookup b wait", {}},
             {"0.0 publish a=1", {"0.0 #3 ok"}},
             // Complete for both: each answered, in the order they came.
             {"0.1 publish b=2", {"0.1 #4 ok", "1.4 #1 ok a=1 b=2", "2.5 #2 ok b=2"}},
             // Already there: answered at once.
             {"2.5 lookup a wait", {"2.5 #5 ok a=1"}},
         });
  EXPECT_EQ(s.waiting(), 0u);
}

TEST(NameService, AnEntryReadOnceGoesWithTheFirstLookupThatFindsIt) {
  NameService s;
  run(s, {
             {"0.0 publish a=1 b=2 once", {"0.0 #1 ok"}},
             // Only what was found goes; what stays is the publisher's.
             {"1.1 lookup a", {"1.1 #2 ok a=1"}},
             {"1.1 lookup a b", {"1.1 #3 ok b=2"}},
             {"1.1 lookup a", {"1.1 #4 not found a"}},
             // Two waiting for the same key: the first takes it, the second
             // waits for the next publish.
             {"1.2 lookup k wait", {}},
             {"2.3 lookup k wait", {}},
             {"0.0 publish k=x once", {"0.0 #7 ok", "1.2 #5 ok k=x"}},
             {"0.0 publish k=y once", {"0.0 #8 ok", "2.3 #6 ok k=y"}},
             {"0.0 publish k=z", {"0.0 #9 ok"}},
             {"1.1 lookup k", {"1.1 #10 ok k=z"}},
             {"1.1 lookup k", {"1.1 #11 ok k=z"}},
         });
  EXPECT_EQ(s.entries(), 1u);
  EXPECT_EQ(s.waiting(), 0u);
}

TEST(NameService, DropsTheWaitsOfALostHostAndAtTheEnd) {
  NameService s;
  run(s, {
             {"1.4 lookup a wait", {}},
             {"2.5 lookup a wait", {}},
             {"1.6 lookup b wait", {}},
             {"1.7 publish c=3", {"1.7 #4 ok"}},
         });
  s.host_lost(1);
  EXPECT_EQ(s.waiting(), 1u);
  // What the lost host's ranks published stays.
  run(s, {{"0.0 publish a=1", {"0.0 #1 ok", "2.5 #2 ok a=1"}}, {"0.0 lookup c", {"0.0 #2 ok c=3"}}});
  run(s, {{"2.5 lookup z wait", {}}});
  s.drop_waits();
  EXPECT_EQ(s.waiting(), 0u);
  run(s, {{"0.0 publish z=1", {"0.0 #1 ok"}}});
}

TEST(NameService, RefusesMalformedAndOversizedRequests) {
  NameLimits l;
  l.key_max = 8;
  l.value_max = 16;
  l.pairs_max = 3;
  l.stored_max = 30;
  l.waits_max = 1;
  NameService s(l);
  const std::string v16(16, 'v');
  run(s, {
             {"0.0 publish", {"0.0 #1 refused: no names"}},
             {"0.0 publish =x", {"0.0 #2 refused: an empty name"}},
             {"0.0 publish k=1 k=2", {"0.0 #3 refused: name k given twice"}},
             {"0.0 publish a=1 b=2 c=3 d=4", {"0.0 #4 refused: 4 names in one request, above 3"}},
             {"0.0 publish keyofnine=1", {"0.0 #5 refused: a name of 9 bytes, above 8"}},
             {"0.0 publish k=" + v16 + "v", {"0.0 #6 refused: a value of 17 bytes, above 16"}},
             {"0.0 publish k1=" + v16, {"0.0 #7 ok"}},
             {"0.0 publish k2=" + v16,
              {"0.0 #8 refused: the job's published names would pass 30 bytes"}},
             {"0.0 lookup q wait", {}},
             {"0.0 lookup r wait", {"0.0 #10 refused: 1 lookups already waiting"}},
             {"/ns:0.0 lookup k1", {"0.0 #11 refused: no name family"}},
         });
  // Unpublishing frees the room it held.
  run(s, {{"0.0 unpublish k1", {"0.0 #1 ok"}}, {"0.0 publish k2=" + v16, {"0.0 #2 ok"}}});
  NameRequest odd = parse("0.0 lookup k2", 9);
  odd.op = static_cast<NameOp>(7);
  EXPECT_EQ(text(s.request(odd).at(0)), "0.0 #9 refused: unknown operation 7");
}

}  // namespace
}  // namespace zr
