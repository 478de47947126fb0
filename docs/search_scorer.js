// The site's search ranking: Sphinx's own scores, with two changes.
// - A result whose title holds more of the searched words ranks higher: Sphinx scores
//   a page by its best single word, so "too many connections" tied the pool page with
//   every page that has "connections" in its title.
// - The pages of the Project group (docs/index.md) rank below every other page, unless
//   the searched words are in their title. They mention nearly everything the guide
//   does (a benchmark of each feature, a changelog line for each change), so without
//   this they often came before the page that answers the question.
//   tests/test_docs.py checks that the list is that group's pages.
var Scorer = {
  projectPages: ["changelog", "benchmarks", "developers"],
  projectPenalty: 1000,
  titleWordBonus: 2,

  searchedWords: () => {
    const query = new URLSearchParams(window.location.search).get("q") || "";
    return query.toLowerCase().split(/[^\p{L}\p{N}_]+/u).filter((word) => word.length >= 3);
  },

  score: (result) => {
    const [docname, title, , , score] = result;
    const lowered = title.toLowerCase();
    // "connections" finds "connection", "waits" finds "wait"
    const inTitle = Scorer.searchedWords().filter(
      (word) => lowered.includes(word) || lowered.includes(word.replace(/s$/, "")),
    ).length;
    const ranked = score + Scorer.titleWordBonus * inTitle;
    // a search for the page itself ("benchmarks", "changelog") still finds it first
    const demoted = Scorer.projectPages.includes(docname) && inTitle === 0;
    return demoted ? ranked - Scorer.projectPenalty : ranked;
  },

  // Sphinx's defaults for everything else.
  objNameMatch: 11,
  objPartialMatch: 6,
  objPrio: {
    0: 15,
    1: 5,
    2: -5,
  },
  objPrioDefault: 0,
  title: 15,
  partialTitle: 7,
  term: 5,
  partialTerm: 2,
};
