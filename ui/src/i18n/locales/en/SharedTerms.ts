// The en texts of the SharedTerms namespace.
export default {
  "question": "Question",
  "questionType": "Question type",
  "difficulty": "Difficulty",
  "knowledgePoint": "Knowledge point",
  "tag": "Tag",
  "subject": "Subject",
  "chapter": "Chapter",
  "answer": "Answer",
  "analysis": "Analysis",
  "import": "Import"
};
