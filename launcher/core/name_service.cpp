#include "name_service.hpp"

#include <set>

// Decisions worth knowing:
// - A publish is all or nothing: one key already published (by anyone)
//   refuses the whole request, so that a rank never holds half its names.
// - An unpublish is too: every key must be the caller's own entry, else
//   nothing is removed and the first key that is not is named.
// - A lookup that does not wait answers with what it found, and "not
//   found" only when it found none: the caller sees which keys came.
// - Limits are checked before anything changes, so a refused request
//   leaves the service as it was.
// - An entry published to be read once goes with the first lookup that
//   finds it, waiting or not; a later lookup waits for the next publish.

namespace zr {

namespace {

NameAnswer answer_to(const NameRequest& req, NameStatus status) {
  NameAnswer a;
  a.host = req.host;
  a.id = req.id;
  a.rank = req.rank;
  a.family = req.family;
  a.status = status;
  return a;
}

}  // namespace

std::string NameService::refuse(const NameRequest& req) const {
  if (req.family.empty()) return "no name family";
  if (req.op != NameOp::kPublish && req.op != NameOp::kLookup && req.op != NameOp::kUnpublish) {
    return "unknown operation " + std::to_string(static_cast<unsigned>(req.op));
  }
  if (req.pairs.empty()) return "no names";
  if (req.pairs.size() > limits_.pairs_max) {
    return std::to_string(req.pairs.size()) + " names in one request, above " +
           std::to_string(limits_.pairs_max);
  }
  std::set<std::string_view> seen;
  size_t bytes = 0;
  for (const NamePair& p : req.pairs) {
    if (p.key.empty()) return "an empty name";
    if (p.key.size() > limits_.key_max) {
      return "a name of " + std::to_string(p.key.size()) + " bytes, above " +
             std::to_string(limits_.key_max);
    }
    if (p.value.size() > limits_.value_max) {
      return "a value of " + std::to_string(p.value.size()) + " bytes, above " +
             std::to_string(limits_.value_max);
    }
    if (!seen.insert(p.key).second) return "name " + p.key + " given twice";
    bytes += p.key.size() + p.value.size();
  }
  if (req.op == NameOp::kPublish && stored_ + bytes > limits_.stored_max) {
    return "the job's published names would pass " + std::to_string(limits_.stored_max) +
           " bytes";
  }
  if (req.op == NameOp::kLookup && req.wait && waits_.size() >= limits_.waits_max) {
    return std::to_string(waits_.size()) + " lookups already waiting";
  }
  return {};
}

std::vector<NameAnswer> NameService::request(NameRequest req) {
  std::vector<NameAnswer> out;
  if (const std::string why = refuse(req); !why.empty()) {
    out.push_back(answer_to(req, NameStatus::kRefused));
    out.back().error = why;
    return out;
  }
  switch (req.op) {
    case NameOp::kPublish: {
      out.push_back(NameAnswer{});
      std::vector<NameAnswer> completed;
      out.front() = publish(req, &completed);
      for (NameAnswer& a : completed) out.push_back(std::move(a));
      break;
    }
    case NameOp::kLookup: {
      bool waits = false;
      NameAnswer a = lookup(req, &waits);
      if (waits) {
        waits_.push_back(std::move(req));
      } else {
        out.push_back(std::move(a));
      }
      break;
    }
    case NameOp::kUnpublish:
      out.push_back(unpublish(req));
      break;
  }
  return out;
}

NameAnswer NameService::publish(NameRequest& req, std::vector<NameAnswer>* completed) {
  for (const NamePair& p : req.pairs) {
    if (entries_.count(Key(req.family, p.key)) != 0) {
      NameAnswer a = answer_to(req, NameStatus::kTaken);
      a.key = p.key;
      return a;
    }
  }
  for (NamePair& p : req.pairs) {
    stored_ += p.key.size() + p.value.size();
    entries_.emplace(Key(req.family, std::move(p.key)),
                     Entry{std::move(p.value), req.publisher, req.rank, req.once});
  }
  // Only lookups of this family can have been waiting for these names.
  for (auto it = waits_.begin(); it != waits_.end();) {
    NameAnswer a;
    if (it->family == req.family && complete(*it, &a)) {
      take_once(a);
      completed->push_back(std::move(a));
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
  return answer_to(req, NameStatus::kOk);
}

bool NameService::complete(const NameRequest& req, NameAnswer* out) const {
  NameAnswer a = answer_to(req, NameStatus::kOk);
  for (const NamePair& p : req.pairs) {
    auto it = entries_.find(Key(req.family, p.key));
    if (it == entries_.end()) return false;
    a.found.push_back({p.key, it->second.value});
  }
  *out = std::move(a);
  return true;
}

void NameService::take_once(const NameAnswer& a) {
  for (const NamePair& p : a.found) {
    auto it = entries_.find(Key(a.family, p.key));
    if (it == entries_.end() || !it->second.once) continue;
    stored_ -= it->first.second.size() + it->second.value.size();
    entries_.erase(it);
  }
}

NameAnswer NameService::lookup(const NameRequest& req, bool* waits) {
  NameAnswer a;
  if (complete(req, &a)) {
    take_once(a);
    return a;
  }
  if (req.wait) {
    *waits = true;
    return a;
  }
  a = answer_to(req, NameStatus::kOk);
  for (const NamePair& p : req.pairs) {
    auto it = entries_.find(Key(req.family, p.key));
    if (it != entries_.end()) a.found.push_back({p.key, it->second.value});
  }
  if (a.found.empty()) {
    a.status = NameStatus::kNotFound;
    a.key = req.pairs.front().key;
  }
  take_once(a);
  return a;
}

NameAnswer NameService::unpublish(const NameRequest& req) {
  for (const NamePair& p : req.pairs) {
    auto it = entries_.find(Key(req.family, p.key));
    if (it == entries_.end() || it->second.publisher != req.publisher ||
        it->second.rank != req.rank) {
      NameAnswer a = answer_to(req, NameStatus::kNotFound);
      a.key = p.key;
      return a;
    }
  }
  for (const NamePair& p : req.pairs) {
    auto it = entries_.find(Key(req.family, p.key));
    stored_ -= it->first.second.size() + it->second.value.size();
    entries_.erase(it);
  }
  return answer_to(req, NameStatus::kOk);
}

void NameService::host_lost(int32_t host) {
  for (auto it = waits_.begin(); it != waits_.end();) {
    it = it->host == host ? waits_.erase(it) : it + 1;
  }
}

}  // namespace zr
