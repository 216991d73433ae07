// The software vocabulary and WordNet: what a text names, and what a query
// word may also mean.
#include "engine/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/wordnet.h"

namespace velk::testing {
namespace {

// Gathers what a text names across all of its concept hits: named collects the ids each hit names
// directly, and broader collects the ids of the kinds those concepts belong to. A product case
// below expects the product in named and its category in broader.
struct Named {
  std::vector<uint64_t> named, broader;
};

// Runs analyze and then find_concepts, and appends each hit's named and broader lists in hit
// order. Duplicates are kept. A text that names nothing gives two empty lists, which is what the
// negative checks below test for.
Named concepts_in(const std::string& text) {
  // Each call builds its own result, so one text's hits never carry over into another's.
  Named out;
  for (const ConceptHit& hit : find_concepts(analyze(text))) {
    out.named.insert(out.named.end(), hit.named.begin(), hit.named.end());
    out.broader.insert(out.broader.end(), hit.broader.begin(), hit.broader.end());
  }
  return out;
}

// Linear membership test over an unsorted list that may hold the same id more than once.
bool has(const std::vector<uint64_t>& list, uint64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Each case pairs a text with one product and one category. The product must be named under
// whatever alias or spelling the text uses: "psql", "PostgreSQL" and "Aurora Postgres" all lead to
// postgres, and "k8s" and "Kubernetes" both lead to kubernetes. The category only has to appear
// among the broader ids.
TEST(VocabularyTest, ProductsAreFoundUnderEveryNameWithTheirCategories) {
  // Both ids are looked up through concept_term, with "product" or "category" as the kind, so the
  // expected ids are built the same way the vocabulary builds them.
  struct Case {
    const char* text;
    const char* product;
    const char* category;
  } cases[] = {
      {"We moved the job events to RabbitMQ", "rabbitmq", "queue"},
      {"psql refuses the connection", "postgres", "relational database"},
      {"the PostgreSQL upgrade", "postgres", "database"},
      {"k8s probes were too strict", "kubernetes", "containers"},
      {"Kubernetes probes were too strict", "kubernetes", "containers"},
      {"Gradle builds take six minutes", "gradle", "build"},
      {"Jest snapshots are stale", "jest", "test"},
      {"sign-in uses OAuth2 with PKCE", "oauth", "auth"},
      {"GitHub Actions caches the node modules", "github actions", "ci"},
      {"the Node.js service", "node", "language"},
      {"Honeybadger reports the exceptions", "honeybadger", "error tracking"},
      {"Qdrant holds the embeddings", "qdrant", "vector database"},
      {"ReportLab renders the statements", "reportlab", "pdf library"},
      {"GDAL is missing on the laptop", "gdal", "geospatial"},
      {"the master key is in SSM", "aws parameter store", "secrets"},
      {"Route 53 points the apex at the load balancer", "route 53", "dns"},
      // A product's variant names its parent product too.
      {"Aurora Postgres in eu-west-1", "postgres", "relational database"},
      // Narrower kinds beside the broad ones: a question for "the identity
      // provider" or "the authorization gem" is not one for any auth note.
      {"PostgreSQL 15 on RDS", "rds", "managed database"},
      {"Okta OIDC for staff", "okta", "identity provider"},
      {"Okta OIDC for staff", "okta", "auth"},
      {"authorization via Pundit", "pundit", "authorization library"},
      {"logging is structlog JSON", "structlog", "structured logging"},
      {"the API is tRPC 10", "trpc", "rpc framework"},
      {"subscriptions via StoreKit 2", "storekit", "in app purchase"},
      {"clicked in Outlook", "outlook", "email client"},
      {"untagged resources fail the checkov run", "checkov", "policy as code"},
      {"the model is a LightGBM regressor", "lightgbm", "gradient boosting"},
      {"Airflow runs on MWAA", "amazon mwaa", "workflow orchestration"},
      {"settings load through koanf", "koanf", "config library"},
      {"factory_boy factories for the tests", "factory boy", "test data library"},
      {"catalogue and cart come from the Shopify Storefront API", "shopify", "ecommerce"},
      {"variants processed with libvips", "libvips", "image processing"},
      {"documents are OCRed with AWS Textract", "aws textract", "ocr"},
      {"the schema comes from drf-spectacular", "drf spectacular", "api documentation"},
      {"restarts on save with nodemon", "nodemon", "hot reload"},
      {"it stays on the Pages Router", "next js pages router", "routing library"},
      {"migrate from next-intl v3", "next intl", "i18n"},
      {"Config Connector vs. Crossplane", "crossplane", "control plane"},
      {"GoodJob moved to its own worker", "good job", "job queue"},
      {"Date/time handling uses the jiff crate", "jiff", "time"},
      {"`cargo xtask dist` builds the archives", "cargo xtask", "build"},
  };
  // Both expectations run for every case, and each names the sentence it failed on. One failing
  // alias therefore reports both of its checks without stopping the remaining cases.
  for (const Case& c : cases) {
    // One analysis serves both checks, so named and broader come from the same set of hits.
    Named n = concepts_in(c.text);
    EXPECT_TRUE(has(n.named, concept_term("product", c.product))) << c.text;
    EXPECT_TRUE(has(n.broader, concept_term("category", c.category))) << c.text;
  }
  // The longer name wins: GitHub Actions is not GitHub.
  EXPECT_FALSE(has(concepts_in("GitHub Actions runs it").named, concept_term("product", "github")));
}

// Unlike the product cases, the category or symptom here must be among the named ids, because the
// text names the kind itself and not a product that belongs to it. A single text may name several
// concepts: "the test runner hangs" gives both the test category and the timeout symptom.
TEST(VocabularyTest, CategoriesAndFailuresAreNamedByTheirOwnWords) {
  // Case fields: kind picks the concept namespace, either "category" or "symptom", and id is the
  // concept within it.
  struct Case {
    const char* text;
    const char* kind;
    const char* id;
  } cases[] = {
      {"which message brokers did we compare", "category", "queue"},
      {"the document store for user profiles", "category", "document database"},
      {"switch the build tool", "category", "build"},
      {"the test runner hangs", "category", "test"},
      {"the test runner hangs", "symptom", "timeout"},
      {"pods get OOMKilled", "symptom", "oom"},
      {"a segfault in the parser", "symptom", "crash"},
      {"nginx answers 502", "symptom", "server error"},
      {"the e2e suite is flaky", "symptom", "flaky"},
      {"the crash reporter sends a stack trace", "category", "error tracking"},
      {"which syntax highlighter do the docs use", "category", "syntax highlighting"},
      {"the event-driven autoscaler", "category", "autoscaling"},
      {"which in-app purchase framework", "category", "payments"},
      {"the crash reporter sends a stack trace", "symptom", "crash"},
      {"pods stuck in CrashLoopBackOff", "symptom", "crash loop"},
      {"which in-app purchase framework", "category", "in app purchase"},
      {"which hosted search service", "category", "search engine"},
      {"the in-memory store for the queue", "category", "key value store"},
      {"a k8s liveness probe every minute", "category", "health check"},
      {"Selenium with headless Chrome", "category", "browser automation"},
      {"which policy-as-code scanner checks tags", "category", "policy as code"},
      {"which pretty-printer do we enforce", "category", "lint"},
      {"what is the ODM version", "category", "orm"},
      // Concepts under their everyday and technical names alike.
      {"where do the credentials come from", "category", "secrets"},
      {"how do I lock its version", "category", "version pinning"},
      {"dependencies are pinned with pip-tools", "category", "version pinning"},
      {"where do I get sample data", "category", "test data"},
      {"keep each customer's rows apart: multi-tenancy", "category", "multi tenancy"},
      {"one schema with row-level security", "category", "multi tenancy"},
      {"how is a monetary value stored", "category", "money"},
      {"the safe way to do a schema change", "category", "migrations"},
      {"only one periodic task runner", "category", "schedule"},
      {"how are text messages sent", "category", "sms"},
      {"is there a read replica", "category", "high availability"},
      {"query parameters, never string interpolation", "category", "query parameters"},
      {"Windows line endings", "category", "line endings"},
      {"the MSRV job in CI", "category", "minimum supported version"},
      {"org-level guardrails", "category", "org policy"},
      {"we detect configuration drift nightly", "category", "configuration drift"},
      {"social preview images via Open Graph", "category", "social preview"},
      {"Callouts for warnings", "category", "callout"},
      {"what the exit codes mean", "category", "exit codes"},
      {"the analytics warehouse is our biggest cloud cost", "category", "cost"},
      {"what happens to messages that keep failing: the DLQ", "symptom", "dead letter"},
      {"Poison messages go to a dead-letter topic", "symptom", "dead letter"},
      {"p99 latency spikes", "symptom", "slow"},
      {"the writer got 429s", "symptom", "rate limit"},
      {"clients see dropped calls during every rollout", "symptom", "sigterm"},
      {"a failing test first for every bug fix", "category", "bug fix"},
      {"refresh the reporting MV", "category", "materialized view"},
      {"events go through a transactional outbox", "category", "outbox"},
      {"which service allocates CIDRs", "category", "networking"},
      {"which tunnelling tool exposes localhost", "category", "network security"},
      {"how is conversion step analysis done: funnels", "category", "analytics"},
      {"JSON mode was 6x slower", "symptom", "slow"},
      {"members were charged twice", "symptom", "duplicate"},
      {"a PSI alert on tenure: population stability", "category", "data drift"},
      {"offline AUC was high: label leakage", "symptom", "leakage"},
      {"a pull request from a fork", "category", "vcs"},
      {"turn a USD cost into EUR", "category", "money"},
      {"drop fixes with a poor horizontal accuracy", "category", "geospatial"},
      {"CI roles use GitHub OIDC, no long-lived keys", "category", "workload identity"},
      {"the challenger is promoted after a monthly retrain", "category", "model retraining"},
      {"avoid Sequelize magic methods", "category", "orm"},
      {"small pure functions and early returns", "category", "code style"},
      // The plain words a question uses for a kind of tool or a practice.
      {"malformed input gets a 400", "category", "validation"},
      {"which executor runs the futures", "category", "async runtime"},
      {"hand-written queries live in one folder", "category", "raw sql"},
      {"the summary tables are rebuilt nightly", "category", "materialized view"},
      {"the directory structure of the repo", "category", "project layout"},
  };
  // Only presence is checked here. Texts that must name nothing are covered by the lists further
  // down.
  for (const Case& c : cases)
    EXPECT_TRUE(has(concepts_in(c.text).named, concept_term(c.kind, c.id))) << c.text;
  // A one-word name stems like the words it is not: "localization" is
  // "local", "accessibility" is "access", "preferences" is "prefer". Such a
  // name would claim them all.
  struct Unrelated {
    // concept_text is a text that names a concept. other_text shares a stem with that concept's
    // one-word name but must not name it.
    const char* concept_text;
    const char* other_text;
  } unrelated[] = {
      {"the i18n keys", "run it locally"},
      {"the i18n keys", "the local cache"},
      {"screen reader labels", "grant read access"},
      {"batch inserts of 5,000 rows", "copied from the old repo"},
      {"the config file", "the user prefers small pull requests"},
  };
  // Every concept found in concept_text is checked against other_text. For example, "the i18n
  // keys" names the localization concept, and "run it locally" must not name it even though both
  // stem to "local".
  for (const Unrelated& u : unrelated) {
    std::vector<uint64_t> named = concepts_in(u.concept_text).named;
    // ASSERT rather than EXPECT: if concept_text named nothing, the inner loop would have nothing
    // to compare and would pass without testing anything.
    ASSERT_FALSE(named.empty()) << u.concept_text;
    // other_text is analyzed again for each concept. The result does not change, so this only
    // costs time.
    for (uint64_t c : named) EXPECT_FALSE(has(concepts_in(u.other_text).named, c)) << u.other_text;
  }
  // Everyday words are no products, nor ordinary words that name one elsewhere.
  for (const char* text :
       {"we go home at five", "make it so", "render it next week", "our tomcat sleeps in the garden",
        "she drank water for hydration", "the layout of the new house", "a stunning aurora over the lake",
        "I lent him ten bucks", "the thrift store had old records", "tai chi in the park",
        "the last mile was a slog", "a capybara at the zoo", "routine maintenance tasks",
        "the gatekeeper let us in",
        // Everyday senses of words that name a concept only in a longer name.
        "we roll out the dough", "the frozen peas", "seeds for the garden", "the future looks bright",
        "I will pay you back", "the shop on the corner", "it was so expensive", "ha, very funny",
        "the boat began to drift", "we fail over and over", "my GP was kind"})
    EXPECT_TRUE(concepts_in(text).named.empty()) << text;
}

// The tool flag marks products and kinds of tool, and the failure flag marks symptoms. The cases
// check that each flag is set only where it belongs.
TEST(VocabularyTest, OnlyProductsAndKindsOfToolAreTools) {
  // Reads only the first hit. A text with no hits counts as no tool, so the negative cases below
  // would also pass if they named nothing at all.
  auto first_is_tool = [](const char* text) {
    std::vector<ConceptHit> hits = find_concepts(analyze(text));
    // The empty check comes first because front() on an empty vector is undefined.
    return !hits.empty() && hits.front().tool;
  };
  for (const char* text : {"RabbitMQ", "the message broker", "a load balancer", "SwiftUI"})
    EXPECT_TRUE(first_is_tool(text)) << text;
  // Words of everyday software work and failures name no tool.
  for (const char* text : {"a nightly run", "a segfault", "the config file"})
    EXPECT_FALSE(first_is_tool(text)) << text;
  // A failure's name that loses its stop words ("dependency hell", "out of
  // disk", "one hour off") would make every "dependency", "disk" or "one
  // hour" a failure.
  // Nor may a bare word stem into one: "oriented" is no rotated photo.
  for (const char* text : {"add the dependencies", "the disk is an NVMe", "one hour later", "the consuming service",
                           "a service oriented architecture"})
    for (const ConceptHit& hit : find_concepts(analyze(text))) EXPECT_FALSE(hit.failure) << text;
  // Failures are marked as such; tools are not.
  EXPECT_TRUE(find_concepts(analyze("a segfault")).front().failure);
  // Reads the last hit rather than the first, so a concept named earlier in the sentence cannot
  // decide the result.
  EXPECT_TRUE(find_concepts(analyze("the photo had the wrong orientation")).back().failure);
  // A product is a tool but not a failure, so the two flags are set independently of each other.
  EXPECT_FALSE(find_concepts(analyze("RabbitMQ")).front().failure);
}

// A name is the words it is made of: the little words of "log in to" or
// "out of disk" must stand beside the others as they do in the name, and
// a name is no everyday word that merely stems like it.
TEST(VocabularyTest, NamesKeepTheirLittleWords) {
  // named says whether the concept must be present (true) or absent (false). The pairs differ only
  // in the little words or in what surrounds them: "log in to" against "log in the", and "out of
  // disk" against "disk usage".
  struct Case {
    const char* text;
    const char* kind;
    const char* id;
    bool named;
  } cases[] = {
      {"how do clients log in to the portal", "category", "auth", true},
      {"users log into the portal", "category", "auth", true},
      {"how do I sign in", "category", "auth", true},
      {"users who signed in twice", "category", "auth", true},
      {"sign the CLA", "category", "auth", false},
      {"a sign of trouble", "category", "auth", false},
      {"how should I log in the app", "category", "auth", false},
      {"the runner ran out of disk", "symptom", "disk full", true},
      {"Out of disk again", "symptom", "disk full", true},
      // The stop words before a word are kept to the nearest seven.
      {"and so it is that it was all out of disk", "symptom", "disk full", true},
      {"disk usage is low", "symptom", "disk full", false},
      {"we are in dependency hell", "symptom", "dependency conflict", true},
      {"the reports are one hour off", "symptom", "timezone", true},
      {"one hour later", "symptom", "timezone", false},
      {"the TTL, the time to live", "category", "cache", true},
      {"the time of our lives", "category", "cache", false},
      {"the writer got too many requests", "symptom", "rate limit", true},
      {"callback hell in the old client", "category", "code style", true},
      {"the webhook callbacks", "category", "code style", false},
      {"a shell script runs it", "product", "bash", true},
      {"Shell completions are generated", "product", "bash", true},
      {"the Lua script", "product", "bash", false},
      {"Entra ID for staff", "product", "azure ad", true},
      // Abbreviations whose "s" is their own are no plural of a word.
      {"the KMS key", "category", "secrets", true},
      {"a 5 km run", "category", "secrets", false},
      {"files in GCS", "product", "gcs", true},
      {"long GC pauses", "product", "gcs", false},
      // A product named by an everyday plural is named by its longer name.
      {"we use Python requests", "product", "python requests", true},
      {"HTTP requests time out", "product", "python requests", false},
  };
  // Comparing the two booleans lets one loop check both the presence and the absence cases.
  for (const Case& c : cases)
    EXPECT_EQ(has(concepts_in(c.text).named, concept_term(c.kind, c.id)), c.named) << c.text;
}

// Covers a plain word, an inflected form ("logged") and a multiword entry. Product names such as
// "graphql", and a phrase WordNet does not hold, must be unknown, and so must the empty string.
TEST(WordNetTest, KnowsEverydayWordsAndPhrasesNotProductNames) {
  // GTEST_SKIP returns from the test, so a machine without the WordNet data reports the test as
  // skipped rather than failed.
  if (!wordnet_available()) GTEST_SKIP() << "wordnet-base is not installed";
  // Multiword entries are looked up with underscores between the words, as in
  // "relational_database".
  for (const char* known : {"version", "logged", "relational_database"}) EXPECT_TRUE(wordnet_knows(known)) << known;
  for (const char* unknown : {"graphql", "load_balancer", ""}) EXPECT_FALSE(wordnet_knows(unknown)) << unknown;
}

TEST(WordNetTest, RelatesSynonymsAndInflectedFormsLazily) {
  if (!wordnet_available()) GTEST_SKIP() << "wordnet-base is not installed";
  // Hashes the second word through term_of and term_hash, the same key that wordnet_related's
  // pairs carry. The pair must then have a weight strictly between 0 and 1, so a relation listed
  // with zero or full weight does not count.
  auto related = [](const char* word, const char* other) {
    uint64_t h = term_hash(term_of(other));
    // Returns at the first pair whose term matches. A word that appears in no pair is unrelated.
    for (const auto& [term, weight] : wordnet_related(word))
      if (term == h) return weight > 0.0f && weight < 1.0f;
    return false;
  };
  EXPECT_TRUE(related("quick", "fast"));
  EXPECT_TRUE(related("repaired", "fix"));  // the base form of an inflected word
  EXPECT_TRUE(related("car", "automobile"));
  // Derived forms the stemmer leaves apart, and what an adjective pertains to.
  EXPECT_TRUE(related("fail", "failure"));
  EXPECT_TRUE(related("monetary", "money"));
  EXPECT_TRUE(related("decide", "decision"));
  // A word that shares no sense must not appear among the related terms at all.
  EXPECT_FALSE(related("car", "banana"));
  // An unknown word, like the empty string below, gives an empty list rather than an error.
  EXPECT_TRUE(wordnet_related("xyzzyq").empty());
  EXPECT_TRUE(wordnet_related("").empty());
}

}  // namespace
}  // namespace velk::testing
