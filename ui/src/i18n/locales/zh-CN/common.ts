// The zh-CN texts of the common namespace.
export default {
  "app": {
    "name": "Kovrin 题库"
  },
  "action": {
    "retry": "重试",
    "cancel": "取消",
    "confirm": "确定",
    "close": "关闭"
  },
  "helpMenu": {
    "trigger": "帮助",
    "devVersion": "开发版本",
    "helpDocs": "帮助文档",
    "feedback": "反馈问题",
    "privacyPolicy": "隐私政策",
    "checkUpdate": "检查更新",
    "restartUpdate": "重启以完成更新",
    "preferences": "偏好设置",
    "status": {
      "checking": "正在检查更新…",
      "upToDate": "已是最新版本",
      "downloading": "正在下载更新…",
      "downloaded": "更新已下载",
      "installing": "正在安装更新…",
      "ready": "更新已就绪，重启后生效",
      "installError": "安装更新失败：{{error}}",
      "relaunchError": "重启失败：{{error}}",
      "downloadError": "下载更新失败：{{error}}",
      "error": "检查更新失败：{{error}}"
    }
  },
  "toolbar": {
    "toggleSidebar": "显示/隐藏侧栏",
    "searchPlaceholder": "搜索题目、知识点、标签…",
    "clearSearch": "清除搜索",
    "viewList": "列表视图",
    "viewGrid": "卡片视图",
    "viewWaterfall": "瀑布流视图",
    "viewCompact": "紧凑视图",
    "basket": "试题篮",
    "inspector": "详情面板",
    "sortBy": "排序",
    "sortDefault": "默认顺序",
    "sortRelevance": "相关度",
    "sortTime": "修改时间",
    "sortDifficulty": "难度",
    "sortAccuracy": "正确率"
  },
  "questionFilters": {
    "open": "筛选",
    "openActive": "筛选（{{count}}）",
    "title": "题目筛选",
    "type": "题型",
    "chapter": "章节",
    "allChapters": "全部章节",
    "year": "年份",
    "score": "分值",
    "difficulty": "难度",
    "difficultyRange": "难度 {{min}} – {{max}}",
    "difficultyMinThumb": "最低难度",
    "difficultyMaxThumb": "最高难度",
    "source": "来源",
    "knowledgePoint": "知识点",
    "knowledgePoints": "知识点",
    "pointsEmpty": "暂无知识点",
    "pointsMatchAny": "匹配任一知识点",
    "tags": "标签",
    "tagsEmpty": "暂无标签",
    "clear": "清除筛选",
    "invalidNumber": "请输入有效数字",
    "accuracy": "正确率",
    "accuracyMinThumb": "最低正确率",
    "accuracyMaxThumb": "最高正确率",
    "yearMin": "起始年份",
    "yearMax": "截止年份",
    "scoreMin": "最低分值",
    "scoreMax": "最高分值",
    "hasAnswer": "有无答案",
    "hasAnalysis": "有无解析",
    "any": "不限",
    "with": "有",
    "without": "无",
    "contains": "包含",
    "hasImage": "含图片",
    "hasTable": "含表格",
    "hasMedia": "含音视频",
    "excludeTags": "排除标签",
    "pick": "选择…",
    "add": "添加",
    "searchOptions": "搜索选项",
    "optionsEmpty": "暂无选项",
    "optionsNoMatch": "没有匹配的选项",
    "removeValue": "移除 {{value}}",
    "tagsMatchAny": "匹配任一标签",
    "presets": "筛选方案",
    "presetsEmpty": "暂无保存的筛选方案",
    "presetName": "方案名称",
    "presetSave": "保存当前筛选",
    "presetDelete": "删除方案"
  },
  "offline": {
    "banner": "离线：AI 功能与更新检查暂不可用，本地题库功能不受影响"
  },
  "sidebar": {
    "all": "全部",
    "unchaptered": "未分类",
    "untagged": "未标签",
    "random": "随机模式",
    "inbox": "收件箱",
    "tagManagement": "标签管理",
    "trash": "回收站",
    "community": "社区",
    "communityComingSoon": "社区功能即将上线",
    "settingsTitle": "侧栏",
    "settingsSubtitle": "选择侧栏中显示的入口（“全部”始终显示）",
    "analysis": "教研分析"
  },
  "layout": {
    "pinnedTitle": "固定面板",
    "pinnedSubtitle": "选择面板固定的位置",
    "pinLeft": "固定在左侧",
    "pinRight": "固定在右侧",
    "pinBottom": "固定在底部",
    "modulesTitle": "底栏模块",
    "modulesSubtitle": "选择底栏显示的内容"
  },
  "bottomBar": {
    "content": {
      "libraryStats": "共 {{total}} 题，当前显示 {{shown}} 题",
      "selectedQuestion": "已选第 {{ordinal}} 题：{{id}}",
      "selectedQuestionNoOrdinal": "已选题目：{{id}}"
    },
    "modules": {
      "libraryStats": "题库统计",
      "selectedQuestion": "当前题目",
      "statusBadges": "状态标记"
    },
    "server": {
      "off": "{{name}} 未开启"
    }
  },
  "qualityMatrix": {
    "xAxis": "难度（P 值）",
    "yAxis": "区分度",
    "empty": "暂无足够的作答数据"
  },
  "accuracy": {
    "title": "正确率分布",
    "subtitle": "按题目正确率分段统计",
    "chapterFilter": "章节",
    "allChapters": "全部章节",
    "total": "题目总数",
    "withStats": "有作答数据",
    "lowConfidence": "低置信度",
    "lowConfidenceHint": "作答人数少于 {{min}} 的题目统计不可靠",
    "empty": "暂无正确率数据",
    "emptyHint": "导入作答记录后即可查看分布",
    "bucketCount": "{{count}} 题",
    "lowConfidenceCount": "其中 {{count}} 题低置信度",
    "loading": "正在统计…",
    "bucketTooltip": "正确率 {{range}}：{{count}} 题",
    "bucketLowConfidenceSuffix": "（含低置信度 {{count}} 题）"
  },
  "analysis": {
    "title": "教研分析",
    "accuracyTab": "正确率",
    "kpTab": "知识点",
    "trendTab": "趋势",
    "qualityMatrixTab": "质量矩阵",
    "knowledgeGraphTab": "知识图谱",
    "knowledgeGraphAriaLabel": "知识点关系图",
    "knowledgeGraphSearch": "搜索知识点",
    "knowledgeGraphFit": "适应窗口",
    "knowledgeGraphZoomIn": "放大",
    "knowledgeGraphZoomOut": "缩小",
    "knowledgeGraphCreate": "新建知识点",
    "knowledgeGraphEmpty": "暂无知识点",
    "knowledgeGraphSelected": "已选：{{name}}",
    "knowledgeGraphCreateRelation": "建立关系",
    "knowledgeGraphSelectRelationTarget": "请选择关系的目标知识点",
    "knowledgeGraphDelete": "删除",
    "knowledgeGraphTruncated": "仅显示前 {{shown}} 个知识点（共 {{total}} 个）",
    "chapterFilter": "章节",
    "allChapters": "全部章节"
  },
  "kpAggregation": {
    "count": "题目数",
    "avgPValue": "平均 P 值",
    "lowConfidence": "低置信度",
    "lowConfidenceHint": "作答数据不足，结果仅供参考",
    "lastAssessed": "最近评估",
    "loading": "正在汇总…",
    "empty": "暂无知识点数据",
    "emptyHint": "为题目标注知识点后即可查看"
  },
  "trend": {
    "a11yLabel": "正确率趋势，共 {{count}} 个数据点",
    "yAxis": "正确率",
    "normal": "正常",
    "lowConfidence": "低置信度",
    "loading": "正在加载趋势…",
    "empty": "暂无趋势数据",
    "emptyHint": "多次导入作答记录后即可查看趋势"
  },
  "sheet": {
    "sidebar": "侧栏",
    "questionDetail": "题目详情"
  },
  "workspaceLabel": "工作区",
  "ai": {
    "processing": "AI 处理中…",
    "applied": "AI 结果已应用",
    "busyHint": "AI 正在处理其他任务，请稍候",
    "pendingHint": "AI 结果待确认"
  },
  "dateTime": {
    "dateTime": "{{year}}年{{month}}月{{day}}日 {{hour}}:{{minute}}",
    "dateTimeSeconds": "{{year}}年{{month}}月{{day}}日 {{hour}}:{{minute}}:{{second}}",
    "date": "{{year}}年{{month}}月{{day}}日"
  }
};
