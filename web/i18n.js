// The client's own words: Chinese, or English when the browser prefers it
// (the first of its languages that is either one decides).

const en = {
  username: 'Username', password: 'Password', signIn: 'Sign in', signingIn: 'Signing in…', signOut: 'Sign out',
  timeline: 'Timeline', trash: 'Trash', devices: 'Devices', upload: 'Upload', mainNav: 'Main',
  like: 'Like', moveToTrash: 'Move to trash', download: 'Download', close: 'Close',
  restore: 'Restore', deleteForever: 'Delete forever', emptyTrash: 'Empty trash',
  previous: 'Previous', next: 'Next', info: 'Details',
  allDevices: 'All devices', allTypes: 'Photos and videos', photos: 'Photos', videos: 'Videos', livePhotos: 'Live photos',
  allPlaces: 'All places', type: 'Type', liked: 'Liked', filters: 'Filters', months: 'Months', jumpTo: 'Jump to a month',
  items: (n) => (n === '1' ? '1 item' : `${n} items`), emptyLibrary: 'Nothing here yet. Upload photos and videos from the Upload page or an app.',
  emptyFilter: 'Nothing matches these filters.', emptyTrashText: 'The trash is empty.',
  monthLabel: (y, m) => `${['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'][m - 1] || m} ${y}`,
  monthShort: (m) => ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][m - 1] || String(m),
  captured: 'Taken', place: 'Place', size: 'Size', dimensions: 'Dimensions', device: 'Device', file: 'File', duration: 'Length',
  noOriginal: 'The original has not arrived yet; showing the thumbnail.',
  trashed: 'Moved to the trash.', restored: 'Restored.', deleted: 'Deleted for ever.',
  cancel: 'Cancel', confirmDelete: 'Delete', confirmEmpty: 'Empty',
  deleteForeverQ: 'Delete “{0}” for ever?', deleteForeverMsg: 'The photo or video and its original are removed from the server. This cannot be undone.',
  emptyTrashQ: 'Empty the trash?', emptyTrashMsg: '{0} items are removed from the server for ever, with their originals. This cannot be undone.',
  emptied: '{0} items deleted.',
  deviceList: 'Your devices', deleteDevice: 'Delete device', deleteDeviceQ: 'Delete the device “{0}”?',
  deleteDeviceMsg: 'All {0} photos and videos of this device, their originals and thumbnails, are removed from the server for ever (items in the trash too). The device itself keeps its copies. This cannot be undone.',
  deletePassword: 'Deletion password', passwordNeeded: 'The server asks for the deletion password.',
  deviceDeleted: 'Device deleted.', thisBrowser: 'this browser', added: 'Added {0}', noDevices: 'No devices yet.',
  uploadTitle: 'Upload photos and videos', dropHere: 'Drop photos, videos or folders here', chooseFiles: 'Choose files', chooseFolder: 'Choose a folder',
  uploadHint: 'Files already on the server are skipped. If the page is closed, choose the same files again to resume.',
  batch: '{0} of {1} files · {2}', st_wait: 'Waiting', st_check: 'Checking', st_thumb: 'Making thumbnail', st_reg: 'Registering',
  st_up: 'Uploading', st_hash: 'Checking what arrived', st_fin: 'Verifying', st_done: 'Done', st_have: 'Already on the server', st_fail: 'Failed',
  sessionEnded: 'Your session has ended. Please sign in again.', network: 'The server cannot be reached.', loading: 'Loading…',
  unsupported: 'Not a photo or video', retry: 'Try again', signedInAs: 'Signed in as {0}', menu: 'Menu',
};

const zh = {
  username: '用户名', password: '密码', signIn: '登录', signingIn: '正在登录…', signOut: '退出登录',
  timeline: '时间线', trash: '回收站', devices: '设备', upload: '上传', mainNav: '主导航',
  like: '喜欢', moveToTrash: '移到回收站', download: '下载', close: '关闭',
  restore: '恢复', deleteForever: '永久删除', emptyTrash: '清空回收站',
  previous: '上一张', next: '下一张', info: '详细信息',
  allDevices: '全部设备', allTypes: '照片和视频', photos: '照片', videos: '视频', livePhotos: '实况照片',
  allPlaces: '全部地点', type: '类型', liked: '喜欢', filters: '筛选', months: '月份', jumpTo: '跳到某月',
  items: '{0} 项', emptyLibrary: '这里还没有内容。可以在“上传”页或 App 中上传照片和视频。',
  emptyFilter: '没有符合筛选条件的内容。', emptyTrashText: '回收站是空的。',
  monthLabel: (y, m) => `${y}年${m}月`,
  monthShort: (m) => `${m}月`,
  captured: '拍摄时间', place: '地点', size: '大小', dimensions: '尺寸', device: '设备', file: '文件', duration: '时长',
  noOriginal: '原件尚未上传，显示的是缩略图。',
  trashed: '已移到回收站。', restored: '已恢复。', deleted: '已永久删除。',
  cancel: '取消', confirmDelete: '删除', confirmEmpty: '清空',
  deleteForeverQ: '永久删除“{0}”？', deleteForeverMsg: '照片或视频及其原件将从服务器上删除，无法撤销。',
  emptyTrashQ: '清空回收站？', emptyTrashMsg: '{0} 项及其原件将从服务器上永久删除，无法撤销。',
  emptied: '已删除 {0} 项。',
  deviceList: '你的设备', deleteDevice: '删除设备', deleteDeviceQ: '删除设备“{0}”？',
  deleteDeviceMsg: '该设备的全部 {0} 个照片和视频（包括回收站中的）连同原件和缩略图将从服务器上永久删除；设备本身的文件不受影响。此操作无法撤销。',
  deletePassword: '删除密码', passwordNeeded: '服务器要求输入删除密码。',
  deviceDeleted: '设备已删除。', thisBrowser: '本浏览器', added: '添加于 {0}', noDevices: '还没有设备。',
  uploadTitle: '上传照片和视频', dropHere: '把照片、视频或文件夹拖到这里', chooseFiles: '选择文件', chooseFolder: '选择文件夹',
  uploadHint: '服务器上已有的文件会被跳过。页面关闭后，重新选择相同的文件即可从中断处继续。',
  batch: '{0} / {1} 个文件 · {2}', st_wait: '等待中', st_check: '检查中', st_thumb: '生成缩略图', st_reg: '登记中',
  st_up: '上传中', st_hash: '核对已上传部分', st_fin: '校验中', st_done: '完成', st_have: '服务器上已有', st_fail: '失败',
  sessionEnded: '登录已过期，请重新登录。', network: '无法连接服务器。', loading: '加载中…',
  unsupported: '不是照片或视频', retry: '重试', signedInAs: '当前用户：{0}', menu: '菜单',
};

function pick() {
  for (const l of navigator.languages || [navigator.language || '']) {
    const s = l.toLowerCase();
    if (s.startsWith('zh')) return 'zh';
    if (s.startsWith('en')) return 'en';
  }
  return 'zh';
}

export const lang = pick();
const table = lang === 'en' ? en : zh;

export function t(key, ...args) {
  const v = table[key];
  if (typeof v === 'function') return v(...args);
  if (v === undefined) return key;
  return v.replace(/\{(\d)\}/g, (_, i) => args[i]);
}

export function count(n) {
  return n.toLocaleString(lang === 'en' ? 'en' : 'zh-CN');
}
