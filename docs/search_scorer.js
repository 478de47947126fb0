// The site's search ranking: Sphinx's own scores, with the pages of the Project group
// (docs/index.md) ranked below every other page. They mention nearly everything the
// guide does (a benchmark of each feature, a changelog line for each change), so
// without this they often came before the page that answers the question.
// tests/test_docs.py checks that the list is that group's pages.
var Scorer = {
  projectPages: ["changelog", "benchmarks", "developers"],
  projectPenalty: 1000,

  score: (result) => {
    const [docname, , , , score] = result;
    return Scorer.projectPages.includes(docname) ? score - Scorer.projectPenalty : score;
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
