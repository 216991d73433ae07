#include "engine/porter_stemmer.h"

namespace velk {
namespace {

// The classic formulation: b[0..k] is the word, j marks the end of the stem
// while a suffix is being tested.
class Stemmer {
 public:
  explicit Stemmer(std::string word) : b_(std::move(word)), k_(static_cast<int>(b_.size()) - 1) {}

  std::string run() {
    if (k_ <= 1) return b_;
    step1ab();
    if (k_ > 0) {
      step1c();
      step2();
      step3();
      step4();
      step5();
    }
    return b_.substr(0, k_ + 1);
  }

 private:
  bool cons(int i) const {
    switch (b_[i]) {
      case 'a':
      case 'e':
      case 'i':
      case 'o':
      case 'u':
        return false;
      case 'y':
        return i == 0 ? true : !cons(i - 1);
      default:
        return true;
    }
  }

  // The number of vowel-consonant sequences in b[0..j].
  int m() const {
    int n = 0, i = 0;
    for (;;) {
      if (i > j_) return n;
      if (!cons(i)) break;
      ++i;
    }
    ++i;
    for (;;) {
      for (;;) {
        if (i > j_) return n;
        if (cons(i)) break;
        ++i;
      }
      ++i;
      ++n;
      for (;;) {
        if (i > j_) return n;
        if (!cons(i)) break;
        ++i;
      }
      ++i;
    }
  }

  bool vowel_in_stem() const {
    for (int i = 0; i <= j_; ++i)
      if (!cons(i)) return true;
    return false;
  }

  bool double_cons(int j) const { return j >= 1 && b_[j] == b_[j - 1] && cons(j); }

  // consonant-vowel-consonant, the last not w, x or y: "hop", not "snow".
  bool cvc(int i) const {
    if (i < 2 || !cons(i) || cons(i - 1) || !cons(i - 2)) return false;
    char ch = b_[i];
    return ch != 'w' && ch != 'x' && ch != 'y';
  }

  bool ends(std::string_view s) {
    int len = static_cast<int>(s.size());
    if (len > k_ + 1) return false;
    if (b_.compare(k_ - len + 1, len, s) != 0) return false;
    j_ = k_ - len;
    return true;
  }

  void set_to(std::string_view s) {
    b_.replace(j_ + 1, k_ - j_, s);
    k_ = j_ + static_cast<int>(s.size());
  }

  void replace_if_m(std::string_view s) {
    if (m() > 0) set_to(s);
  }

  void step1ab() {
    if (b_[k_] == 's') {
      if (ends("sses"))
        k_ -= 2;
      else if (ends("ies"))
        set_to("i");
      else if (b_[k_ - 1] != 's')
        --k_;
    }
    if (ends("eed")) {
      if (m() > 0) --k_;
    } else if ((ends("ed") || ends("ing")) && vowel_in_stem()) {
      k_ = j_;
      if (ends("at"))
        set_to("ate");
      else if (ends("bl"))
        set_to("ble");
      else if (ends("iz"))
        set_to("ize");
      else if (double_cons(k_)) {
        --k_;
        char ch = b_[k_];
        if (ch == 'l' || ch == 's' || ch == 'z') ++k_;
      } else if (m() == 1 && cvc(k_)) {
        set_to("e");
      }
    }
  }

  void step1c() {
    if (ends("y") && vowel_in_stem()) b_[k_] = 'i';
  }

  void step2() {
    if (k_ < 1) return;
    switch (b_[k_ - 1]) {
      case 'a':
        if (ends("ational"))
          replace_if_m("ate");
        else if (ends("tional"))
          replace_if_m("tion");
        break;
      case 'c':
        if (ends("enci"))
          replace_if_m("ence");
        else if (ends("anci"))
          replace_if_m("ance");
        break;
      case 'e':
        if (ends("izer")) replace_if_m("ize");
        break;
      case 'l':
        if (ends("bli"))
          replace_if_m("ble");
        else if (ends("alli"))
          replace_if_m("al");
        else if (ends("entli"))
          replace_if_m("ent");
        else if (ends("eli"))
          replace_if_m("e");
        else if (ends("ousli"))
          replace_if_m("ous");
        break;
      case 'o':
        if (ends("ization"))
          replace_if_m("ize");
        else if (ends("ation"))
          replace_if_m("ate");
        else if (ends("ator"))
          replace_if_m("ate");
        break;
      case 's':
        if (ends("alism"))
          replace_if_m("al");
        else if (ends("iveness"))
          replace_if_m("ive");
        else if (ends("fulness"))
          replace_if_m("ful");
        else if (ends("ousness"))
          replace_if_m("ous");
        break;
      case 't':
        if (ends("aliti"))
          replace_if_m("al");
        else if (ends("iviti"))
          replace_if_m("ive");
        else if (ends("biliti"))
          replace_if_m("ble");
        break;
      case 'g':
        if (ends("logi")) replace_if_m("log");
        break;
      default:
        break;
    }
  }

  void step3() {
    switch (b_[k_]) {
      case 'e':
        if (ends("icate"))
          replace_if_m("ic");
        else if (ends("ative"))
          replace_if_m("");
        else if (ends("alize"))
          replace_if_m("al");
        break;
      case 'i':
        if (ends("iciti")) replace_if_m("ic");
        break;
      case 'l':
        if (ends("ical"))
          replace_if_m("ic");
        else if (ends("ful"))
          replace_if_m("");
        break;
      case 's':
        if (ends("ness")) replace_if_m("");
        break;
      default:
        break;
    }
  }

  void step4() {
    if (k_ < 1) return;
    bool found = false;
    switch (b_[k_ - 1]) {
      case 'a':
        found = ends("al");
        break;
      case 'c':
        found = ends("ance") || ends("ence");
        break;
      case 'e':
        found = ends("er");
        break;
      case 'i':
        found = ends("ic");
        break;
      case 'l':
        found = ends("able") || ends("ible");
        break;
      case 'n':
        found = ends("ant") || ends("ement") || ends("ment") || ends("ent");
        break;
      case 'o':
        found = (ends("ion") && j_ >= 0 && (b_[j_] == 's' || b_[j_] == 't')) || ends("ou");
        break;
      case 's':
        found = ends("ism");
        break;
      case 't':
        found = ends("ate") || ends("iti");
        break;
      case 'u':
        found = ends("ous");
        break;
      case 'v':
        found = ends("ive");
        break;
      case 'z':
        found = ends("ize");
        break;
      default:
        break;
    }
    if (found && m() > 1) k_ = j_;
  }

  void step5() {
    j_ = k_;
    if (b_[k_] == 'e') {
      int a = m();
      if (a > 1 || (a == 1 && !cvc(k_ - 1))) --k_;
    }
    if (b_[k_] == 'l' && double_cons(k_) && m() > 1) --k_;
  }

  std::string b_;
  int k_;
  int j_ = 0;
};

bool is_lower_ascii_word(std::string_view w) {
  for (char c : w)
    if (c < 'a' || c > 'z') return false;
  return true;
}

}  // namespace

std::string porter_stem(std::string_view word) {
  if (word.size() <= 2 || !is_lower_ascii_word(word)) return std::string(word);
  return Stemmer(std::string(word)).run();
}

}  // namespace velk
