// The en texts of the common namespace.
export default {
  "app": {
    "name": "Kovrin"
  },
  "action": {
    "retry": "Retry",
    "cancel": "Cancel",
    "confirm": "OK",
    "close": "Close"
  },
  "helpMenu": {
    "trigger": "Help",
    "devVersion": "Development build",
    "helpDocs": "Help documentation",
    "feedback": "Send feedback",
    "privacyPolicy": "Privacy policy",
    "checkUpdate": "Check for updates",
    "restartUpdate": "Restart to update",
    "preferences": "Preferences",
    "status": {
      "checking": "Checking for updates…",
      "upToDate": "You're up to date",
      "downloading": "Downloading update…",
      "downloaded": "Update downloaded",
      "installing": "Installing update…",
      "ready": "Update ready; restart to apply",
      "installError": "Failed to install the update: {{error}}",
      "relaunchError": "Failed to restart: {{error}}",
      "downloadError": "Failed to download the update: {{error}}",
      "error": "Failed to check for updates: {{error}}"
    }
  },
  "toolbar": {
    "toggleSidebar": "Toggle sidebar",
    "searchPlaceholder": "Search questions, knowledge points, tags…",
    "clearSearch": "Clear search",
    "viewList": "List view",
    "viewGrid": "Card view",
    "viewWaterfall": "Waterfall view",
    "viewCompact": "Compact view",
    "basket": "Question basket",
    "inspector": "Inspector",
    "sortBy": "Sort by",
    "sortDefault": "Default order",
    "sortRelevance": "Relevance",
    "sortTime": "Modified time",
    "sortDifficulty": "Difficulty",
    "sortAccuracy": "Accuracy"
  },
  "questionFilters": {
    "open": "Filters",
    "openActive": "Filters ({{count}})",
    "title": "Question filters",
    "type": "Question type",
    "chapter": "Chapter",
    "allChapters": "All chapters",
    "year": "Year",
    "score": "Score",
    "difficulty": "Difficulty",
    "difficultyRange": "Difficulty {{min}} – {{max}}",
    "difficultyMinThumb": "Minimum difficulty",
    "difficultyMaxThumb": "Maximum difficulty",
    "source": "Source",
    "knowledgePoint": "Knowledge point",
    "knowledgePoints": "Knowledge points",
    "pointsEmpty": "No knowledge points",
    "pointsMatchAny": "Match any knowledge point",
    "tags": "Tags",
    "tagsEmpty": "No tags",
    "clear": "Clear filters",
    "invalidNumber": "Enter a valid number",
    "accuracy": "Accuracy",
    "accuracyMinThumb": "Minimum accuracy",
    "accuracyMaxThumb": "Maximum accuracy",
    "yearMin": "From year",
    "yearMax": "To year",
    "scoreMin": "Minimum score",
    "scoreMax": "Maximum score",
    "hasAnswer": "Has answer",
    "hasAnalysis": "Has analysis",
    "any": "Any",
    "with": "With",
    "without": "Without",
    "contains": "Contains",
    "hasImage": "Has image",
    "hasTable": "Has table",
    "hasMedia": "Has media",
    "excludeTags": "Exclude tags",
    "pick": "Pick…",
    "add": "Add",
    "searchOptions": "Search options",
    "optionsEmpty": "No options",
    "optionsNoMatch": "No matching options",
    "removeValue": "Remove {{value}}",
    "tagsMatchAny": "Match any tag",
    "presets": "Saved filters",
    "presetsEmpty": "No saved filters",
    "presetName": "Filter name",
    "presetSave": "Save current filters",
    "presetDelete": "Delete saved filter"
  },
  "offline": {
    "banner": "Offline: AI features and update checks are unavailable; local question features are unaffected"
  },
  "sidebar": {
    "all": "All",
    "unchaptered": "Unchaptered",
    "untagged": "Untagged",
    "random": "Random Mode",
    "inbox": "Inbox",
    "tagManagement": "Tag Management",
    "trash": "Trash",
    "community": "Community",
    "communityComingSoon": "Community is coming soon",
    "settingsTitle": "Sidebar",
    "settingsSubtitle": "Choose the entries the sidebar shows (All is always shown)",
    "analysis": "Analysis"
  },
  "layout": {
    "pinnedTitle": "Pinned panels",
    "pinnedSubtitle": "Choose where panels are pinned",
    "pinLeft": "Pin left",
    "pinRight": "Pin right",
    "pinBottom": "Pin to bottom",
    "modulesTitle": "Bottom bar modules",
    "modulesSubtitle": "Choose what the bottom bar shows"
  },
  "bottomBar": {
    "content": {
      "libraryStats": "{{total}} questions, {{shown}} shown",
      "selectedQuestion": "Selected #{{ordinal}}: {{id}}",
      "selectedQuestionNoOrdinal": "Selected: {{id}}"
    },
    "modules": {
      "libraryStats": "Library statistics",
      "selectedQuestion": "Selected question",
      "statusBadges": "Status badges"
    },
    "server": {
      "off": "{{name}} off"
    }
  },
  "qualityMatrix": {
    "xAxis": "Difficulty (p-value)",
    "yAxis": "Discrimination",
    "empty": "Not enough response data yet"
  },
  "accuracy": {
    "title": "Accuracy distribution",
    "subtitle": "Questions grouped by accuracy",
    "chapterFilter": "Chapter",
    "allChapters": "All chapters",
    "total": "Total questions",
    "withStats": "With response data",
    "lowConfidence": "Low confidence",
    "lowConfidenceHint": "Statistics of questions with fewer than {{min}} responses are unreliable",
    "empty": "No accuracy data yet",
    "emptyHint": "Import response records to see the distribution",
    "bucketCount": "{{count}} questions",
    "lowConfidenceCount": "{{count}} of them low confidence",
    "loading": "Computing…",
    "bucketTooltip": "Accuracy {{range}}: {{count}} questions",
    "bucketLowConfidenceSuffix": "({{count}} low confidence)"
  },
  "analysis": {
    "title": "Analysis",
    "accuracyTab": "Accuracy",
    "kpTab": "Knowledge points",
    "trendTab": "Trend",
    "qualityMatrixTab": "Quality matrix",
    "knowledgeGraphTab": "Knowledge graph",
    "knowledgeGraphAriaLabel": "Knowledge point graph",
    "knowledgeGraphSearch": "Search knowledge points",
    "knowledgeGraphFit": "Fit to view",
    "knowledgeGraphZoomIn": "Zoom in",
    "knowledgeGraphZoomOut": "Zoom out",
    "knowledgeGraphCreate": "New knowledge point",
    "knowledgeGraphEmpty": "No knowledge points yet",
    "knowledgeGraphSelected": "Selected: {{name}}",
    "knowledgeGraphCreateRelation": "Create relation",
    "knowledgeGraphSelectRelationTarget": "Select the target knowledge point",
    "knowledgeGraphDelete": "Delete",
    "knowledgeGraphTruncated": "Showing the first {{shown}} of {{total}} knowledge points",
    "chapterFilter": "Chapter",
    "allChapters": "All chapters"
  },
  "kpAggregation": {
    "count": "Questions",
    "avgPValue": "Average p-value",
    "lowConfidence": "Low confidence",
    "lowConfidenceHint": "Not enough responses; for reference only",
    "lastAssessed": "Last assessed",
    "loading": "Aggregating…",
    "empty": "No knowledge point data yet",
    "emptyHint": "Tag questions with knowledge points to see this view"
  },
  "trend": {
    "a11yLabel_one": "Accuracy trend, {{count}} data point",
    "a11yLabel_other": "Accuracy trend, {{count}} data points",
    "yAxis": "Accuracy",
    "normal": "Normal",
    "lowConfidence": "Low confidence",
    "loading": "Loading trend…",
    "empty": "No trend data yet",
    "emptyHint": "Import responses more than once to see the trend"
  },
  "sheet": {
    "sidebar": "Sidebar",
    "questionDetail": "Question details"
  },
  "workspaceLabel": "Workspace",
  "ai": {
    "processing": "AI is working…",
    "applied": "AI result applied",
    "busyHint": "AI is busy with another task; please wait",
    "pendingHint": "AI result awaiting confirmation"
  },
  "dateTime": {
    "dateTime": "{{year}}-{{month2}}-{{day2}} {{hour}}:{{minute}}",
    "dateTimeSeconds": "{{year}}-{{month2}}-{{day2}} {{hour}}:{{minute}}:{{second}}",
    "date": "{{year}}-{{month2}}-{{day2}}"
  }
};
